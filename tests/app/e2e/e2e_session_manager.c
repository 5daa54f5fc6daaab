// A tiny X session manager (XSMP over ICE) for the end-to-end tests: it accepts clients, writes
// its address to a file (for SESSION_MANAGER) and, on a line read from a control FIFO, asks its
// client to save for a shutdown ("save"), cancels that shutdown ("cancel") or tells it to end
// ("die"). What the client answers is printed, one line each, for the test to wait on.
//
// usage: e2e_session_manager <control fifo> <address file>

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static SmsConn g_client;
static IceConn g_pending[8];
static int g_pendingCount;
static IceConn g_connections[8];
static int g_connectionCount;
static int g_changed; // the lists changed: the poll set no longer matches them

static void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

static Status registerClient(SmsConn conn, SmPointer data, char *previousId)
{
    (void)data;
    char *id = SmsGenerateClientID(conn);
    free(previousId);
    if (!id)
        return 0;
    SmsRegisterClientReply(conn, id);
    say("registered %s", id);
    free(id);
    g_client = conn;
    return 1;
}

static void interactRequest(SmsConn conn, SmPointer data, int dialogType)
{
    (void)data;
    say("interact-request %d", dialogType);
    SmsInteract(conn);
}

static void interactDone(SmsConn conn, SmPointer data, Bool cancelShutdown)
{
    (void)conn;
    (void)data;
    say("interact-done %d", cancelShutdown);
}

static void saveYourselfRequest(SmsConn conn, SmPointer data, int saveType, Bool shutdown, int interactStyle,
                                Bool fast, Bool global)
{
    (void)conn;
    (void)data;
    say("save-yourself-request %d %d %d %d %d", saveType, shutdown, interactStyle, fast, global);
}

static void saveYourselfPhase2Request(SmsConn conn, SmPointer data)
{
    (void)data;
    SmsSaveYourselfPhase2(conn);
}

static void saveYourselfDone(SmsConn conn, SmPointer data, Bool success)
{
    (void)conn;
    (void)data;
    say("save-yourself-done %d", success);
}

static void closeConnection(SmsConn conn, SmPointer data, int count, char **reasons)
{
    (void)data;
    SmFreeReasons(count, reasons);
    IceConn ice = SmsGetIceConnection(conn);
    SmsCleanUp(conn);
    IceSetShutdownNegotiation(ice, False);
    IceCloseConnection(ice);
    for (int i = 0; i < g_connectionCount; ++i) {
        if (g_connections[i] == ice) {
            g_connections[i] = g_connections[--g_connectionCount];
            break;
        }
    }
    if (g_client == conn)
        g_client = NULL;
    say("closed");
}

static void setProperties(SmsConn conn, SmPointer data, int count, SmProp **properties)
{
    (void)conn;
    (void)data;
    for (int i = 0; i < count; ++i)
        SmFreeProperty(properties[i]);
    free(properties);
}

static void deleteProperties(SmsConn conn, SmPointer data, int count, char **names)
{
    (void)conn;
    (void)data;
    for (int i = 0; i < count; ++i)
        free(names[i]);
    free(names);
}

static void getProperties(SmsConn conn, SmPointer data)
{
    (void)data;
    SmsReturnProperties(conn, 0, NULL);
}

static Status newClient(SmsConn conn, SmPointer managerData, unsigned long *mask, SmsCallbacks *callbacks,
                        char **failureReason)
{
    (void)conn;
    (void)managerData;
    (void)failureReason;
    memset(callbacks, 0, sizeof *callbacks);
    callbacks->register_client.callback = registerClient;
    callbacks->interact_request.callback = interactRequest;
    callbacks->interact_done.callback = interactDone;
    callbacks->save_yourself_request.callback = saveYourselfRequest;
    callbacks->save_yourself_phase2_request.callback = saveYourselfPhase2Request;
    callbacks->save_yourself_done.callback = saveYourselfDone;
    callbacks->close_connection.callback = closeConnection;
    callbacks->set_properties.callback = setProperties;
    callbacks->delete_properties.callback = deleteProperties;
    callbacks->get_properties.callback = getProperties;
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
            SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
            SmsGetPropertiesProcMask;
    return 1;
}

// No authentication is asked of clients on this machine's local socket; none over the network
// is accepted.
static Bool localHost(char *hostname)
{
    return hostname && strncmp(hostname, "local/", 6) == 0;
}

// A client that goes away (killed) must not take the manager with it, as ICE's default handler would.
static void keepRunning(IceConn conn)
{
    (void)conn;
}

static void command(const char *line)
{
    if (!g_client) {
        say("no-client %s", line);
        return;
    }
    if (strcmp(line, "save") == 0) {
        SmsSaveYourself(g_client, SmSaveBoth, True, SmInteractStyleNone, False);
        say("sent save-yourself");
    } else if (strcmp(line, "cancel") == 0) {
        SmsShutdownCancelled(g_client);
        say("sent shutdown-cancelled");
    } else if (strcmp(line, "die") == 0) {
        SmsDie(g_client);
        say("sent die");
    } else {
        say("unknown %s", line);
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <control fifo> <address file>\n", argv[0]);
        return 2;
    }
    char error[256] = "";
    if (!SmsInitialize("quorvel-e2e", "1.0", newClient, NULL, localHost, sizeof error, error)) {
        fprintf(stderr, "SmsInitialize: %s\n", error);
        return 1;
    }
    int listenCount = 0;
    IceListenObj *listeners = NULL;
    if (!IceListenForConnections(&listenCount, &listeners, sizeof error, error) || listenCount == 0) {
        fprintf(stderr, "IceListenForConnections: %s\n", error);
        return 1;
    }
    for (int i = 0; i < listenCount; ++i)
        IceSetHostBasedAuthProc(listeners[i], localHost);
    IceSetIOErrorHandler(keepRunning);
    // The address lists the local socket alone.
    char address[4096] = "";
    for (int i = 0; i < listenCount; ++i) {
        char *id = IceGetListenConnectionString(listeners[i]);
        if (id && strncmp(id, "local/", 6) == 0 && strlen(address) + strlen(id) + 2 < sizeof address) {
            if (address[0])
                strcat(address, ",");
            strcat(address, id);
        }
        free(id);
    }
    if (!address[0]) {
        fprintf(stderr, "no local ICE transport\n");
        return 1;
    }
    char partial[4096];
    snprintf(partial, sizeof partial, "%s.partial", argv[2]);
    FILE *out = fopen(partial, "w");
    if (!out || fputs(address, out) < 0 || fclose(out) != 0 || rename(partial, argv[2]) != 0) {
        perror(argv[2]);
        return 1;
    }
    // Opened read-write so that the FIFO never reports an end while no writer holds it.
    int control = open(argv[1], O_RDWR | O_NONBLOCK);
    if (control < 0) {
        perror(argv[1]);
        return 1;
    }
    say("listening");

    char buffer[256];
    size_t used = 0;
    for (;;) {
        struct pollfd fds[32];
        int n = 0;
        fds[n++] = (struct pollfd){control, POLLIN, 0};
        for (int i = 0; i < listenCount; ++i)
            fds[n++] = (struct pollfd){IceGetListenConnectionNumber(listeners[i]), POLLIN, 0};
        for (int i = 0; i < g_pendingCount; ++i)
            fds[n++] = (struct pollfd){IceConnectionNumber(g_pending[i]), POLLIN, 0};
        for (int i = 0; i < g_connectionCount; ++i)
            fds[n++] = (struct pollfd){IceConnectionNumber(g_connections[i]), POLLIN, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            return 1;
        }
        int k = 0;
        g_changed = 0;
        if (fds[k++].revents & POLLIN) {
            ssize_t got = read(control, buffer + used, sizeof buffer - 1 - used);
            if (got > 0) {
                used += (size_t)got;
                buffer[used] = '\0';
                char *newline;
                while ((newline = strchr(buffer, '\n'))) {
                    *newline = '\0';
                    command(buffer);
                    used -= (size_t)(newline + 1 - buffer);
                    memmove(buffer, newline + 1, used + 1);
                }
            }
        }
        for (int i = 0; i < listenCount; ++i, ++k) {
            if (!(fds[k].revents & POLLIN))
                continue;
            IceAcceptStatus status;
            IceConn conn = IceAcceptConnection(listeners[i], &status);
            if (conn && status == IceAcceptSuccess && g_pendingCount < 8) {
                g_pending[g_pendingCount++] = conn;
                g_changed = 1;
            }
        }
        if (g_changed)
            continue;
        // The handshake of a new connection runs through its messages until it is accepted.
        for (int i = 0; i < g_pendingCount; ++i, ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            IceConn conn = g_pending[i];
            IceProcessMessages(conn, NULL, NULL);
            const IceConnectStatus status = IceConnectionStatus(conn);
            if (status == IceConnectPending)
                continue;
            g_pending[i] = g_pending[--g_pendingCount];
            if (status == IceConnectAccepted && g_connectionCount < 8)
                g_connections[g_connectionCount++] = conn;
            else
                IceCloseConnection(conn);
            g_changed = 1;
            break;
        }
        if (g_changed)
            continue;
        for (int i = 0; i < g_connectionCount && k < n && !g_changed; ++i, ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            IceConn conn = g_connections[i];
            if (IceProcessMessages(conn, NULL, NULL) == IceProcessMessagesIOError) {
                say("connection-lost");
                if (g_client && SmsGetIceConnection(g_client) == conn)
                    SmsCleanUp(g_client);
                IceSetShutdownNegotiation(conn, False);
                IceCloseConnection(conn);
                for (int j = 0; j < g_connectionCount; ++j)
                    if (g_connections[j] == conn)
                        g_connections[j] = g_connections[--g_connectionCount];
                g_client = NULL;
                break;
            }
        }
    }
}
