// Cap'n Proto's own readers for our schemas, from the installed generated
// headers: the library's compiled schema serves them, so nothing is
// generated twice.
#include <cstdio>
#include <string_view>

#include <capnp/serialize.h>
#include <vorn_package/application.capnp.h>
#include <vorn_package/profile.capnp.h>
#include <vorn_package/vorn_package.hpp>

// Builds a one-tile package with the library and reads it through the generated Application
// reader, then builds a Profile message by hand and reads it with ProfileReport::read, returning 1
// on any mismatch.
int main() {
  using namespace vorn_package;
  Application app;
  app.compiler_version = "consumer";
  app.tiles.push_back(TileImage{.physical_tile = 3, .segments = {Segment{.address = 0x4c000, .memory_size = 4}}});
  std::vector<std::uint8_t> bytes;
  if (!app.write(bytes)) return 1;
  // The package bytes are viewed as 8-byte Cap'n Proto words, so bytes.size() / 8 drops any
  // partial trailing word.
  kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / 8);
  capnp::FlatArrayMessageReader message(words, capnp_reader_options());
  auto root = message.getRoot<application_capnp::Application>();
  // Target is never set on app, so this holds only if write or Application's defaults supply
  // "vorn21".
  if (std::string_view(root.getTarget().cStr()) != "vorn21" || root.getTiles()[0].getPhysicalTile() != 3) return 1;

  capnp::MallocMessageBuilder builder;
  auto report = builder.initRoot<profile_capnp::Profile>();
  // ProfileReport::read must accept schema version 5, or back is empty and main returns 1.
  report.setSchemaVersion(5);
  report.setClockHz(1000);
  auto words_out = capnp::messageToFlatArray(builder);
  // words_out counts words, so its size times 8 gives the byte length.
  auto back = ProfileReport::read({reinterpret_cast<const std::uint8_t*>(words_out.begin()), words_out.size() * 8});
  if (!back || back->clock_hz != 1000) return 1;
  std::printf("generated readers: target %s, report at %llu Hz\n", root.getTarget().cStr(),
              static_cast<unsigned long long>(back->clock_hz));
  return 0;
}
