#include "SharedCore/engines/ParakeetToolkitSetup.h"

#include "SharedCore/model/ModelManifest.h"

namespace quorvel {

std::shared_ptr<speech::ParakeetToolkit> makeParakeetToolkit()
{
    const ModelManifest &manifest = ModelManifest::parakeetSafetensors();
    speech::ParakeetToolkit::Options options;
    options.repository = manifest.repo;
    options.revision = manifest.revision;
    options.downloads = false; // the transcriber's verified download puts the set in place
    // A set is complete with the files every repository of it has; optional ones are extras.
    options.files.clear();
    for (const auto &entry : manifest.entries)
        if (!entry.optional)
            options.files << entry.path;
    return std::make_shared<speech::ParakeetToolkit>(options);
}

} // namespace quorvel
