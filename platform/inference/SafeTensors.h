#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace quorvel::inference {

enum class DType { f32, f16, bf16, u32, i32, u8, i8, f64, i64, u16, i16, boolean };

std::size_t dtypeSize(DType dtype);
const char *dtypeName(DType dtype);

/// One tensor inside a mapped safetensors file. `data` stays valid while the file is open.
struct TensorView {
    std::string name;
    DType dtype = DType::f32;
    std::vector<int64_t> shape;
    std::span<const std::byte> data;

    int64_t elementCount() const;
};

/// A whole file mapped read-only for as long as the object lives (an empty file maps to nothing).
class MappedFile
{
public:
    /// Throws InferenceError(unreadableFile) when the file cannot be opened or mapped.
    explicit MappedFile(const std::filesystem::path &path);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    const std::byte *data() const { return m_base; }
    std::size_t size() const { return m_size; }

private:
    const std::byte *m_base = nullptr;
    std::size_t m_size = 0;
};

/// Named tensors read from a model file; every view stays valid while the object lives.
class TensorFile
{
public:
    virtual ~TensorFile() = default;
    virtual const std::map<std::string, TensorView> &tensors() const = 0;
    virtual const std::filesystem::path &path() const = 0;
    const TensorView *find(const std::string &name) const;
};

/// A read-only, memory-mapped safetensors file. Opening it checks the whole header: its length,
/// the JSON, every dtype and shape (no overflow), every data range (inside the data area, of exactly
/// the size its shape and dtype need, no two overlapping), so that reading a tensor can never
/// leave the mapping. A damaged or hostile file throws InferenceError(malformedFile).
class SafeTensorsFile : public TensorFile
{
public:
    explicit SafeTensorsFile(const std::filesystem::path &path);
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile &) = delete;
    SafeTensorsFile &operator=(const SafeTensorsFile &) = delete;

    const std::map<std::string, TensorView> &tensors() const override { return m_tensors; }
    const std::filesystem::path &path() const override { return m_path; }

    /// Tells the kernel the pages of this tensor are no longer needed (keeps resident memory low
    /// while weights are converted).
    void release(const TensorView &tensor) const;

private:
    std::filesystem::path m_path;
    MappedFile m_file;
    const std::byte *m_base = nullptr;
    std::size_t m_size = 0;
    std::map<std::string, TensorView> m_tensors;
};

/// `n` elements of a float tensor (f32, f16, bf16 or f64) from element `first` on, as floats; an
/// unsupported dtype or a value that is not finite is an error naming the tensor.
void toFloats(const TensorView &view, std::size_t first, std::size_t n, float *out);
/// The whole tensor as floats.
std::vector<float> toFloats(const TensorView &view);

} // namespace quorvel::inference
