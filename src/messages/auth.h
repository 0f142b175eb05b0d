#pragma once
// Sign-in and account shapes: the signed-in user, the credentials file, the
// code-exchange request and response, and the result of check_auth_status.
#include <optional>
#include <string>
#include <string_view>

#include "messages/json.h"

namespace vr::messages {

// Values are opaque: neither form nor length is checked, and "" is a valid value.
struct AuthUser {
  std::string id;
  std::optional<std::string> name;  // missing and null both read as none
  std::string email;
  std::optional<std::string> image;  // missing and null both read as none
  bool operator==(const AuthUser&) const = default;
};

// The whole content of the credentials file.
struct StoredCredentials {
  std::string token;
  AuthUser user;
  bool operator==(const StoredCredentials&) const = default;
};

// The body of the code-exchange POST.
struct ExchangeRequest {
  std::string code;
  std::string code_verifier;
  bool operator==(const ExchangeRequest&) const = default;
};

// The body of a successful code-exchange response.
struct ExchangeResponse {
  std::string token;
  AuthUser user;
  bool operator==(const ExchangeResponse&) const = default;
};

// The result of check_auth_status: the stored user when signed in.
struct AuthStatus {
  bool authenticated = false;
  std::optional<AuthUser> user;  // written as null when absent
  bool operator==(const AuthStatus&) const = default;
};

// Compact writers.
void write_json(JsonWriter& w, const AuthUser& v);
void write_json(JsonWriter& w, const StoredCredentials& v);
void write_json(JsonWriter& w, const ExchangeRequest& v);
void write_json(JsonWriter& w, const AuthStatus& v);

// The credentials file's text: nine lines, two-blank indentation, "key": value, no line
// break after the closing brace.
std::string to_pretty_json(const StoredCredentials& v);

// Readers. From text (from_json<T>), a refusal ends with " at line {} column {}" naming
// where reading stopped; only whitespace may follow the value ("trailing characters").
// Each record is read from an object or from an array of all its members in order.
template <>
struct JsonRead<AuthUser> {
  static Result<AuthUser> read(const Json& v);
  static Result<AuthUser> read_text(std::string_view text);
};
template <>
struct JsonRead<StoredCredentials> {
  static Result<StoredCredentials> read(const Json& v);
  static Result<StoredCredentials> read_text(std::string_view text);
};
template <>
struct JsonRead<ExchangeResponse> {
  static Result<ExchangeResponse> read(const Json& v);
  static Result<ExchangeResponse> read_text(std::string_view text);
};

}  // namespace vr::messages
