// docs/commands.md against the dispatcher's table: every command in the table's order,
// each with its arguments (names, order, kinds), a reply, and an example whose arguments
// the dispatcher accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "messages/json.h"

namespace vr::lib {
namespace {

// One command's part of the reference. A field keeps its default when its line is absent, so a gap
// in the document shows up as a failed check on that section.
struct Section {
  std::string name;
  std::string arguments;  // the text after "Arguments: "
  bool has_reply = false;
  std::vector<std::string> example;  // the indented lines: request, then answer
};

// Goes through the text once and gives each recognised line to the latest heading. Lines before
// the first heading are dropped, which is what the checks on an empty result are for.
std::vector<Section> read_sections(const std::string& text) {
  std::vector<Section> out;
  std::istringstream in(text);
  std::string line;
  // The whole line has to match: a heading with a capital, a digit or a trailing space starts no
  // section, and the lines under it go to the section before.
  const std::regex heading("^### `([a-z_]+)`$");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, heading)) {
      out.push_back(Section{m[1].str(), "", false, {}});
    } else if (!out.empty() && line.rfind("Arguments: ", 0) == 0) {
      // 11 is the length of "Arguments: "; a second such line in the same section replaces the
      // first.
      out.back().arguments = line.substr(11);
    } else if (!out.empty() && line.rfind("Reply: ", 0) == 0) {
      out.back().has_reply = true;
    } else if (!out.empty() && line.rfind("    {", 0) == 0) {
      // Drops the four spaces and keeps the brace, so the request and the answer each have to fit
      // on one line to parse later.
      out.back().example.push_back(line.substr(4));
    }
  }
  return out;
}

// How the reference names each kind.
std::string kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::kString: return "string";
    case ArgKind::kOptString: return "optional string";
    case ArgKind::kU64: return "u64";
    case ArgKind::kOptU64: return "optional u64";
    case ArgKind::kF64: return "number";
    case ArgKind::kOptF64: return "optional number";
    case ArgKind::kBool: return "bool";
    case ArgKind::kOptBool: return "optional bool";
    case ArgKind::kStringList: return "string list";
    case ArgKind::kOptJson: return "optional JSON";
    case ArgKind::kChannel: return "channel";
    case ArgKind::kStopCaptureArgs: return "stop-capture args";
    case ArgKind::kSuccessorCleanupArgs: return "successor-cleanup args";
    case ArgKind::kOptPillEdge: return "optional pill edge";
    case ArgKind::kDiagnosticEvent: return "diagnostic event";
  }
  return "?";
}

// "`key` (kind), ..." as the table has it; a composite kind's explanation after a
// colon is left out.
std::string arguments_of(const CommandSpec& spec) {
  if (spec.args.empty()) return "none";
  std::string out;
  for (const ArgSpec& a : spec.args) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(a.key) + "` (" + kind_name(a.kind) + ")";
  }
  return out;
}

// Brings the document's text to the form arguments_of builds: "(pill edge: left (or none)), (u64)"
// becomes "(pill edge), (u64)".
std::string without_explanations(const std::string& arguments) {
  // "(kind: text with `ticks` and (parens))" -> "(kind)": cut from ": " to the
  // parenthesis that closes the kind's.
  std::string out;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments.compare(i, 2, ": ") == 0) {
      // The kind's own opening parenthesis is already copied, so one is open. Pairs inside the
      // explanation cancel out, and the scan ends at the one that brings the depth to 0.
      int depth = 1;
      size_t j = i + 2;
      for (; j < arguments.size() && depth > 0; ++j) {
        if (arguments[j] == '(') ++depth;
        if (arguments[j] == ')') --depth;
      }
      out += ')';
      // j is one past the closing parenthesis, and the loop's own increment moves i there; the
      // parenthesis itself was written just above.
      i = j - 1;
    } else {
      out += arguments[i];
    }
  }
  return out;
}

// Accepts and drops what is sent: reading an example's arguments needs a channel to hand over, but
// no body runs to use it.
class NullChannel final : public ipc::Channel {
 public:
  Status send(std::string) override { return {}; }
};

TEST(CommandReferenceTest, ListsEveryCommandWithItsArgumentsReplyAndAnAcceptedExample) {
  std::ifstream in(VR_COMMANDS_DOC);
  ASSERT_TRUE(in) << "docs/commands.md is missing";
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<Section> sections = read_sections(text.str());

  std::vector<std::string> documented, table;
  for (const auto& s : sections) documented.push_back(s.name);
  for (const auto& spec : command_table()) table.emplace_back(spec.name);
  // Has to end the test on a mismatch, because the loop below pairs section i with table entry i.
  ASSERT_EQ(documented, table) << "the reference lists the dispatcher's commands in its order";

  const ChannelOpener channels = [](const messages::Json& ref) -> Result<ipc::ChannelPtr> {
    if (!ref.is_object() || ref.find("__channel") == nullptr) return err("not a channel reference");
    return ipc::ChannelPtr(std::make_shared<NullChannel>());
  };
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const CommandSpec& spec = command_table()[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(without_explanations(s.arguments), arguments_of(spec));
    EXPECT_TRUE(s.has_reply);
    // Guards the two indexed reads of the example below.
    ASSERT_EQ(s.example.size(), 2u) << "one request and its answer";
    auto request = messages::parse_json(s.example[0]);
    ASSERT_TRUE(request.ok()) << s.example[0];
    ASSERT_TRUE(request->find("cmd") && request->find("cmd")->is_string());
    EXPECT_EQ(request->find("cmd")->as_string(), s.name);
    const messages::Json* args = request->find("args");
    ASSERT_TRUE(args != nullptr && args->is_object());
    // Reading the arguments passes over keys the command does not know, so a misspelled optional
    // argument would still be accepted; this loop catches it.
    for (const auto& [key, value] : args->members()) {
      bool known = false;
      for (const ArgSpec& a : spec.args) known = known || a.key == key;
      EXPECT_TRUE(known) << "the example gives `" << key << "`, which the command does not read";
    }
    auto read = read_args(spec, *args, channels);
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error());
    auto answer = messages::parse_json(s.example[1]);
    ASSERT_TRUE(answer.ok()) << s.example[1];
    EXPECT_TRUE(answer->find("id") && answer->find("ok") && answer->find("ok")->is_bool()) << s.example[1];
  }
}

}  // namespace
}  // namespace vr::lib
