// Fuzz target: the bytes of a release manifest, read as the updater's check reads
// them (the JSON document, this platform's entry, the offered version).
// Built by `make fuzz` with libFuzzer, or with the plain driver beside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = vr::shell::parse_manifest(text, "linux-x86_64");
  if (!manifest.ok()) return 0;
  // What the check goes on with: a package address and signature, and a version that
  // reads back as itself.
  if (manifest->url.empty() || manifest->signature.empty()) __builtin_trap();
  auto again = vr::shell::parse_version(manifest->version.text);
  if (!again.ok() || vr::shell::compare_versions(*again, manifest->version) != 0) __builtin_trap();
  return 0;
}
