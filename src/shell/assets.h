#pragma once
// The front end's files, compiled into the program as a table of Brotli-compressed
// entries keyed by their path from the front end's root ("/index.html"), with the
// content-security hashes that go with the pages.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/config.h"

namespace vr::shell {

struct AssetEntry {
  std::string_view key;
  const unsigned char* data;  // Brotli stream
  size_t size;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // Added to the policy of every page: one script hash per embedded script.
  std::vector<HashSource> global_hashes;
  // Per page key, the hashes of that page's own inline content.
  std::vector<std::pair<std::string, std::vector<HashSource>>> page_hashes;
};

// The table compiled into this executable (the build generates it).
const AssetTable& embedded_assets();

// Decodes a whole Brotli stream; nullopt when it is not one.
std::optional<std::string> brotli_decode(const unsigned char* data, size_t size);

class AssetProvider {
 public:
  explicit AssetProvider(const AssetTable& table) : table_(table) {}
  // The decoded bytes of the entry with exactly this key (decoded at every call).
  std::optional<std::string> lookup(std::string_view key) const;
  // The page's own hashes, then the global ones.
  std::vector<HashSource> page_hashes(std::string_view key) const;
  const AssetTable& table() const { return table_; }

 private:
  const AssetTable& table_;
};

struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string mime_type;
  bool is_page = false;  // an HTML page: it gets the policy header
};

// Turns a request path of the window ("/assets/x.js", "", "/brand/icon-dark") into
// the entry it is served: the exact key, then key + ".html", then key +
// "/index.html", then "/index.html". nullopt when even "/index.html" is missing.
std::optional<ServedAsset> resolve_request(const AssetProvider& assets, std::string_view request_path);

// The key that a request path forms before any fallback.
std::string request_key(std::string_view request_path);

std::string mime_type_for(std::string_view key);

}  // namespace vr::shell
