/*
 * Checks the JSON of the sign-in types in both directions. Writing is compared as exact text,
 * compact for users, status and the exchange request, and indented for StoredCredentials, which
 * must also read back equal. Reading covers the object and array forms, members left out, and
 * refusals whose messages end with the line and column where reading stopped. The final test reads
 * from an already parsed value, where the message carries no position.
 */
#include "messages/auth.h"

#include <gtest/gtest.h>

#include <string>

namespace vr::messages {
namespace {

const AuthUser kFullUser{"u-1", "Ada \"A\" L", "ada@example.com", "https://img/é.png"};
const AuthUser kBareUser{"u-2", std::nullopt, "b@example.com", std::nullopt};

TEST(AuthWriting, UserAlwaysHasFourMembersInOrder) {
  EXPECT_EQ(to_json(kFullUser),
            "{\"id\":\"u-1\",\"name\":\"Ada \\\"A\\\" L\",\"email\":\"ada@example.com\",\"image\":\"https://img/\xc3\xa9.png\"}");
  EXPECT_EQ(to_json(kBareUser), R"({"id":"u-2","name":null,"email":"b@example.com","image":null})");
  // An empty string is a present value and is written as "", while an absent name or image is
  // written as null.
  EXPECT_EQ(to_json(AuthUser{"", "", "", ""}), R"({"id":"","name":"","email":"","image":""})");
}

TEST(AuthWriting, StatusAndExchangeBody) {
  EXPECT_EQ(to_json(AuthStatus{false, std::nullopt}), R"({"authenticated":false,"user":null})");
  EXPECT_EQ(to_json(AuthStatus{true, kBareUser}),
            R"({"authenticated":true,"user":{"id":"u-2","name":null,"email":"b@example.com","image":null}})");
  // The code goes into the JSON as it is: slash, plus, equals and percent are neither escaped nor
  // URL-encoded.
  EXPECT_EQ(to_json(ExchangeRequest{"c/+=%", "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDEFG"}),
            R"({"code":"c/+=%","code_verifier":"abcdefghijklmnopqrstuvwxyz0123456789-_ABCDEFG"})");
}

TEST(AuthWriting, CredentialsFileIsNinePrettyLines) {
  // The line break inside the token is written as the two characters \n, so it adds no line to the
  // nine. There is no newline after the last brace.
  const std::string text = to_pretty_json(StoredCredentials{"tok\n1", kBareUser});
  EXPECT_EQ(text,
            "{\n"
            "  \"token\": \"tok\\n1\",\n"
            "  \"user\": {\n"
            "    \"id\": \"u-2\",\n"
            "    \"name\": null,\n"
            "    \"email\": \"b@example.com\",\n"
            "    \"image\": null\n"
            "  }\n"
            "}");
  // It reads back as what was written.
  auto back = from_json<StoredCredentials>(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (StoredCredentials{"tok\n1", kBareUser}));
  auto full = from_json<StoredCredentials>(to_pretty_json(StoredCredentials{"t", kFullUser}));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->user, kFullUser);
}

TEST(AuthReading, ExchangeResponseWithoutOptionalMembersWritesThemAsNull) {
  // The members come in a different order from the one used for writing, and name and image are
  // left out. They are read as nullopt, so storing the same user writes them as null instead of
  // dropping the keys.
  auto r = from_json<ExchangeResponse>(R"({"user":{"email":"e","id":"i"},"token":"t"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->token, "t");
  EXPECT_EQ(r->user, (AuthUser{"i", std::nullopt, "e", std::nullopt}));
  EXPECT_EQ(to_pretty_json(StoredCredentials{r->token, r->user}),
            "{\n  \"token\": \"t\",\n  \"user\": {\n    \"id\": \"i\",\n    \"name\": null,\n"
            "    \"email\": \"e\",\n    \"image\": null\n  }\n}");
}

TEST(AuthReading, AcceptedForms) {
  const char* accepted[] = {
      // Extra members anywhere, whatever their value.
      R"({"token":"t","extra":{"a":[1,{"b":null}]},"user":{"id":"i","x":[[]],"email":"e","name":null},"z":-1.5e3})",
      // Array forms.
      R"(["t",["i",null,"e",null]])",
      R"(["t",{"id":"i","email":"e"}])",
      R"({"token":"t","user":["i",null,"e",null]})",
      // Whitespace around the value.
      " \r\n\t{\"token\":\"t\",\"user\":{\"id\":\"i\",\"email\":\"e\"}}\n\n ",
  };
  for (const char* text : accepted) {
    auto r = from_json<StoredCredentials>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(r->token, "t");
    EXPECT_EQ(r->user.id, "i");
    EXPECT_EQ(r->user.email, "e");
  }
  // The array form takes the members in the order they are written: id, name, email, image.
  auto user = from_json<AuthUser>(R"(["i","n","e","m"])");
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(*user, (AuthUser{"i", "n", "e", "m"}));
}

TEST(AuthReading, RefusalsNameWhereReadingStopped) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns count from 1 and point at the last character read. After {"token": (9 characters) the
  // 5 is column 10, and a missing field is reported at the object's closing brace. A map in place
  // of a string is reported just before its opening brace: {"token":"t","user":{"id": is 26
  // characters, hence column 26. A duplicate key is refused once the second key is read, before
  // its value. A byte order mark is not skipped, so it fails at column 1. A surplus array element
  // counts as trailing characters. In the last row the wrong type is met before the text runs out,
  // so that error wins.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf{\"token\":\"t\",\"user\":{\"id\":\"i\",\"email\":\"e\"}}", "expected value at line 1 column 1"},
      {R"({"token":"t","user":{"email":"e"}})", "missing field `id` at line 1 column 33"},
      {R"({"token":"t","user":{}})", "missing field `id` at line 1 column 22"},
      {R"({"token":"t","user":{"id":"i"}})", "missing field `email` at line 1 column 30"},
      {R"({"user":{"id":"i","email":"e"}})", "missing field `token` at line 1 column 31"},
      {R"({"token":"t"})", "missing field `user` at line 1 column 13"},
      {R"({"token":"a","token":"b","user":{"id":"i","email":"e"}})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":"a" , "token" : "b"})", "duplicate field `token` at line 1 column 23"},
      {R"({"token":5,"user":{"id":"i","email":"e"}})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"token":"t","user":"u"})", R"(invalid type: string "u", expected struct AuthUser at line 1 column 23)"},
      {R"({"token":"t","user":null})", "invalid type: null, expected struct AuthUser at line 1 column 24"},
      {R"({"token":"t","user":{"id":"i","name":5,"email":"e"}})", "invalid type: integer `5`, expected a string at line 1 column 38"},
      {R"({"token":"t","user":{"id":null,"email":"e"}})", "invalid type: null, expected a string at line 1 column 30"},
      {R"({"token":"t","user":{"id":{},"email":"e"}})", "invalid type: map, expected a string at line 1 column 26"},
      {"5", "invalid type: integer `5`, expected struct StoredCredentials at line 1 column 1"},
      {"\"creds\"", R"(invalid type: string "creds", expected struct StoredCredentials at line 1 column 7)"},
      {R"(["t"])", "invalid length 1, expected struct StoredCredentials with 2 elements at line 1 column 5"},
      {R"(["t",["i",null,"e"]])", "invalid length 3, expected struct AuthUser with 4 elements at line 1 column 19"},
      {R"(["t",["i",null,"e",null],1])", "trailing characters at line 1 column 26"},
      {R"({"token":"t","user":{"id":"i","email":"e"}} x)", "trailing characters at line 1 column 45"},
      {R"({"token":"t","user":{"id":"i","email":"e"}}{})", "trailing characters at line 1 column 44"},
      {R"({"token":"t","user":{"id":"i","email":"e"})", "EOF while parsing an object at line 1 column 42"},
      {R"({"token":"t","user":{"id":"i","email":"e",}})", "trailing comma at line 1 column 43"},
      {"{\n  \"token\": \"t\",\n  \"user\": {\n    \"id\": \"i\",\n    \"name\": null,\n    \"image\": null\n  }\n}",
       "missing field `email` at line 7 column 3"},
      {"{\n  \"token\": \"t\",\n  \"user\": {\n    \"id\": 12,\n", "invalid type: integer `12`, expected a string at line 4 column 12"},
  };
  for (const auto& c : cases) {
    auto r = from_json<StoredCredentials>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // ExchangeResponse has the same two members as StoredCredentials, but its messages must carry
  // its own type name.
  auto resp = from_json<ExchangeResponse>(R"({"token":"t"})");
  EXPECT_EQ(resp.error(), "missing field `user` at line 1 column 13");
  auto resp_arr = from_json<ExchangeResponse>(R"([])");
  EXPECT_EQ(resp_arr.error(), "invalid length 0, expected struct ExchangeResponse with 2 elements at line 1 column 2");
  auto resp_type = from_json<ExchangeResponse>("true");
  EXPECT_EQ(resp_type.error(), "invalid type: boolean `true`, expected struct ExchangeResponse at line 1 column 4");
}

TEST(AuthReading, NestingLimitCountsSkippedValues) {
  // The outer object is level 1: 126 more levels in a skipped member are accepted.
  const std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') +
                         R"(,"token":"t","user":{"id":"i","email":"e"}})";
  // With the outer object this makes 127 levels, the deepest that is accepted, even though the
  // reader throws the value of x away.
  EXPECT_TRUE(from_json<StoredCredentials>(ok).ok());
  const std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') +
                           R"(,"token":"t","user":{"id":"i","email":"e"}})";
  auto r = from_json<StoredCredentials>(deep);
  ASSERT_FALSE(r.ok());
  // The prefix {"x": is 5 characters, and the 127th bracket opens level 128, so reading stops on
  // that bracket at column 5 + 127 = 132.
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column " + std::to_string(5 + 127));
}

TEST(AuthReading, FromParsedValue) {
  auto v = parse_json(R"({"token":"t","user":{"id":"i","email":"e","image":"p"}})");
  auto r = from_value<StoredCredentials>(*v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->user, (AuthUser{"i", std::nullopt, "e", "p"}));
  // The same fault read from text would end with a line and column; a parsed value has no text
  // position, so the message stops after the field name.
  auto bad = from_value<AuthUser>(*parse_json(R"({"email":"e"})"));
  EXPECT_EQ(bad.error(), "missing field `id`");
}

}  // namespace
}  // namespace vr::messages
