/*
 * Reads and writes the sign-in records as JSON. Reading starts either from raw text or from a
 * value that is already parsed, and both ways use tables of key, required flag and target.
 * StoredCredentials and ExchangeResponse go through the same token-and-user readers and differ
 * only in the record name passed along. The keys are spelled out separately in readers and
 * writers, so a renamed key has to change in each of them.
 */
#include "messages/auth.h"

#include "messages/json_text.h"

namespace vr::messages {

namespace {

// --- Text readers ---------------------------------------------------------------

Status read_user_text(JsonTextReader& r, AuthUser& out) {
  // The order is also the member order of the array form. read_user_value holds the same table for
  // parsed values, so a member added here belongs there too.
  const TextField fields[] = {
      {"id", true, text_into(out.id)},
      {"name", false, text_into(out.name)},
      {"email", true, text_into(out.email)},
      {"image", false, text_into(out.image)},
  };
  return read_text_record(r, "AuthUser", fields);
}

// {token, user} records: the credentials file and the exchange response.
Status read_token_user_text(JsonTextReader& r, std::string_view name, std::string& token,
                            AuthUser& user) {
  const TextField fields[] = {
      {"token", true, text_into(token)},
      {"user", true, [&user](JsonTextReader& rr) { return read_user_text(rr, user); }},
  };
  return read_text_record(r, name, fields);
}

// T needs the members token and user.
template <class T>
Result<T> read_token_user_document(std::string_view text, std::string_view name) {
  T out;
  JsonTextReader r(text);
  if (auto s = read_token_user_text(r, name, out.token, out.user); !s.ok()) return Err{s.error()};
  // The record reader stops after the record itself; end() is what refuses further text, such as a
  // second object behind the first.
  if (auto s = r.end(); !s.ok()) return Err{s.error()};
  return out;
}

// --- Value readers --------------------------------------------------------------

Status read_user_value(const Json& v, AuthUser& out) {
  const ValueField fields[] = {
      {"id", true, read_into(out.id)},
      {"name", false, read_into(out.name)},
      {"email", true, read_into(out.email)},
      {"image", false, read_into(out.image)},
  };
  return read_record(v, "AuthUser", fields);
}

Status read_token_user_value(const Json& v, std::string_view name, std::string& token,
                             AuthUser& user) {
  const ValueField fields[] = {
      {"token", true, read_into(token)},
      {"user", true, [&user](const Json& u) { return read_user_value(u, user); }},
  };
  return read_record(v, name, fields);
}

// Starts a member line and leaves the rest to the caller: indent 4 and key id give four blanks,
// "id", a colon and one blank. The caller also adds the comma and line break, because the last
// member takes no comma.
void pretty_line(std::string& out, int indent, std::string_view key) {
  out.append(static_cast<size_t>(indent), ' ');
  append_json_string(out, key);
  out.append(": ");
}

void pretty_optional(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_json_string(out, *v);
  } else {
    out.append("null");
  }
}

}  // namespace

void write_json(JsonWriter& w, const AuthUser& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("name").opt_string(v.name);
  w.key("email").string(v.email);
  w.key("image").opt_string(v.image);
  w.end_object();
}

void write_json(JsonWriter& w, const StoredCredentials& v) {
  w.begin_object();
  w.key("token").string(v.token);
  w.key("user");
  write_json(w, v.user);
  w.end_object();
}

void write_json(JsonWriter& w, const ExchangeRequest& v) {
  w.begin_object();
  w.key("code").string(v.code);
  w.key("code_verifier").string(v.code_verifier);
  w.end_object();
}

// Both members are written as they stand, so whoever fills the status keeps user in step with
// authenticated.
void write_json(JsonWriter& w, const AuthStatus& v) {
  w.begin_object();
  w.key("authenticated").boolean(v.authenticated);
  w.key("user");
  write_json(w, v.user);
  w.end_object();
}

std::string to_pretty_json(const StoredCredentials& v) {
  std::string out;
  // Only a starting capacity; the string grows when the token or the user's values are longer.
  out.reserve(256);
  out.append("{\n");
  pretty_line(out, 2, "token");
  append_json_string(out, v.token);
  out.append(",\n");
  pretty_line(out, 2, "user");
  out.append("{\n");
  pretty_line(out, 4, "id");
  append_json_string(out, v.user.id);
  out.append(",\n");
  pretty_line(out, 4, "name");
  pretty_optional(out, v.user.name);
  out.append(",\n");
  pretty_line(out, 4, "email");
  append_json_string(out, v.user.email);
  out.append(",\n");
  pretty_line(out, 4, "image");
  pretty_optional(out, v.user.image);
  // Closes user at two blanks and the outer object at none. With the seven lines begun above this
  // makes nine, and image gets no comma as the last member.
  out.append("\n  }\n}");
  return out;
}

Result<AuthUser> JsonRead<AuthUser>::read(const Json& v) {
  AuthUser out;
  // A refusal may come after some members are already filled; returning the error drops out, so no
  // caller sees half a record.
  if (auto s = read_user_value(v, out); !s.ok()) return Err{s.error()};
  return out;
}

Result<AuthUser> JsonRead<AuthUser>::read_text(std::string_view text) {
  AuthUser out;
  JsonTextReader r(text);
  if (auto s = read_user_text(r, out); !s.ok()) return Err{s.error()};
  if (auto s = r.end(); !s.ok()) return Err{s.error()};
  return out;
}

Result<StoredCredentials> JsonRead<StoredCredentials>::read(const Json& v) {
  StoredCredentials out;
  if (auto s = read_token_user_value(v, "StoredCredentials", out.token, out.user); !s.ok()) {
    return Err{s.error()};
  }
  return out;
}

Result<StoredCredentials> JsonRead<StoredCredentials>::read_text(std::string_view text) {
  return read_token_user_document<StoredCredentials>(text, "StoredCredentials");
}

Result<ExchangeResponse> JsonRead<ExchangeResponse>::read(const Json& v) {
  ExchangeResponse out;
  if (auto s = read_token_user_value(v, "ExchangeResponse", out.token, out.user); !s.ok()) {
    return Err{s.error()};
  }
  return out;
}

Result<ExchangeResponse> JsonRead<ExchangeResponse>::read_text(std::string_view text) {
  return read_token_user_document<ExchangeResponse>(text, "ExchangeResponse");
}

}  // namespace vr::messages
