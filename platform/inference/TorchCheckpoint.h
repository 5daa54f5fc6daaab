#pragma once

#include "platform/inference/SafeTensors.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::inference {

/// The tensors of a PyTorch checkpoint written by `torch.save` (the zip layout of PyTorch 1.6 and
/// later), read without running any of it: the pickle inside is interpreted as data only. Known
/// tensor and dictionary constructors get their meaning; every other class or function the pickle
/// names stays an opaque placeholder and is never imported or called.
///
/// The tensors are the entries of the top dictionary, or of its "state_dict" dictionary when it
/// has one (a training checkpoint), whose key is text and whose value is a tensor. Every tensor is
/// checked against its storage before it is returned. A contiguous, aligned little-endian tensor
/// points into the read-only mapping of the file; any other (a strided view, an unaligned entry,
/// a big-endian file, which is byte-swapped) is copied into a buffer the object owns.
///
/// A copied view is made once and shared by every name that refers to it, and reading allocates
/// at most a fixed allowance plus twice the file's size beyond the pickle's bounded bookkeeping.
///
/// A damaged or hostile file (one that would need more memory than that, too) throws
/// InferenceError(malformedFile); a compressed entry or the legacy (pre-zip) format throws
/// unsupportedModel; a file that cannot be opened, unreadableFile; running out of memory while
/// reading, memoryLimit.
class TorchCheckpointFile : public TensorFile
{
public:
    explicit TorchCheckpointFile(const std::filesystem::path &path);
    ~TorchCheckpointFile() override;
    TorchCheckpointFile(const TorchCheckpointFile &) = delete;
    TorchCheckpointFile &operator=(const TorchCheckpointFile &) = delete;

    const std::map<std::string, TensorView> &tensors() const override { return m_tensors; }
    const std::filesystem::path &path() const override { return m_path; }

private:
    void load();

    std::filesystem::path m_path;
    MappedFile m_file;
    const std::byte *m_base = nullptr;
    std::size_t m_size = 0;
    std::map<std::string, TensorView> m_tensors;
    std::vector<std::unique_ptr<std::byte[]>> m_buffers;
};

/// Opens a file of named tensors with the reader its first bytes call for: a zip archive (or the
/// legacy PyTorch pickle, which is refused) as a PyTorch checkpoint, anything else as safetensors.
std::unique_ptr<TensorFile> openTensorFile(const std::filesystem::path &path);

} // namespace quorvel::inference
