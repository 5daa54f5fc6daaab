#include "AppGroupSupport/AppGroupNotifications.h"

namespace quorvel {

AppGroupNotifications &AppGroupNotifications::shared()
{
    static AppGroupNotifications *instance = new AppGroupNotifications; // never torn down
    return *instance;
}

} // namespace quorvel
