// Files of tensors: the first byte picks the kind (.npy, .npz,
// .safetensors), the rest is the file. Tensors or a PackageError; tensors
// it reads write and read back equal.
#include <cstdlib>

#include <vorn_package/vorn_package.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_package;
  if (size == 0) return 0;
  constexpr TensorFileKind kKinds[] = {TensorFileKind::Npy, TensorFileKind::Npz, TensorFileKind::Safetensors};
  const TensorFileKind kind = kKinds[data[0] % 3];
  auto tensors = read_tensor_file(std::span(data + 1, size - 1), kind);
  if (!tensors) {
    if (tensors.error().message().find('\n') != std::string::npos) std::abort();  // one line
    return 0;
  }
  auto bytes = write_tensor_file(*tensors, kind);
  if (!bytes) {
    // Only names the format cannot hold twice, or a .npy of another count.
    return 0;
  }
  auto again = read_tensor_file(*bytes, kind);
  if (!again || !(*again == *tensors)) std::abort();
  return 0;
}
