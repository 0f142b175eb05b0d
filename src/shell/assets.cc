/*
 * Turns a request path into the bytes, key and MIME type of an entry in the asset table.
 * resolve_request normalises the path with request_key, then tries a chain of keys through
 * AssetProvider::lookup, which scans the table and unpacks the match with brotli_decode. An absent
 * key and an entry that does not decode both come back as nullopt, so either one moves the chain
 * on to its next candidate.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace vr::shell {

std::optional<std::string> brotli_decode(const unsigned char* data, size_t size) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  for (;;) {
    // With no output buffer offered, the decoder keeps what it produces, and the loop below drains
    // it piece by piece. The decoded size therefore need not be known beforehand.
    size_t avail_out = 0;
    uint8_t* next_out = nullptr;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t chunk = 0;
    while (const uint8_t* p = BrotliDecoderTakeOutput(st.get(), &chunk)) {
      if (chunk == 0) break;
      out.append(reinterpret_cast<const char*>(p), chunk);
    }
    // Input left over after the end of the stream counts as a failure, so the size must match the
    // stream exactly.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or a stream that ends early
  }
}

std::optional<std::string> AssetProvider::lookup(std::string_view key) const {
  for (const AssetEntry& e : table_.entries) {
    if (e.key == key) return brotli_decode(e.data, e.size);
  }
  return std::nullopt;
}

std::vector<HashSource> AssetProvider::page_hashes(std::string_view key) const {
  std::vector<HashSource> out;
  // A page listed more than once contributes the hashes of all its rows, in table order.
  for (const auto& [page, hashes] : table_.page_hashes) {
    if (page == key) out.insert(out.end(), hashes.begin(), hashes.end());
  }
  out.insert(out.end(), table_.global_hashes.begin(), table_.global_hashes.end());
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The second digit must lie inside the text: "%41" gives "A", while a final "%4" is copied
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::string request_key(std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Decoding comes before splitting, so an encoded slash separates segments like a plain one. It
  // runs once only: "%2541" becomes "%41", not "A".
  std::string decoded = percent_decode(p);
  std::string_view path = decoded;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  std::string key;
  size_t start = 0;
  // Rebuilds the key with one slash before each non-empty segment, taking backslashes as
  // separators too: "a//b\c" gives "/a/b/c". Segments such as ".." are kept as ordinary text.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      key += '/';
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  // Reached with no segments when only separators remain: "///" is trimmed to "/", which is not
  // empty and so misses the index.html default above.
  return key.empty() ? "/" : key;
}

std::string mime_type_for(std::string_view key) {
  // The last dot of the whole key counts, even one in a folder name: "/v1.2/readme" yields
  // "2/readme" and gets the fallback type. The comparison is case-sensitive.
  const size_t dot = key.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},           {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},             {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},           {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},          {"ico", "image/x-icon"},      {"json", "application/json"},
      {"woff2", "font/woff2"},         {"woff", "font/woff"},        {"txt", "text/plain"},
      {"map", "application/json"},     {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> resolve_request(const AssetProvider& assets, std::string_view request_path) {
  const std::string key = request_key(request_path);
  // The type below follows the candidate that matched, not the path asked for, so a missing
  // "/x.js" that falls back to "/index.html" is served as an HTML page.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = assets.lookup(candidate)) {
      const std::string mime = mime_type_for(candidate);
      return ServedAsset{candidate, std::move(*bytes), mime, mime == "text/html"};
    }
  }
  return std::nullopt;
}

}  // namespace vr::shell
