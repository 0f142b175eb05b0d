// The program as a user meets it: build/bin/velmoranth-recorder in its window under a
// private X server, driven through WebKitWebDriver, with a private sound server, a
// secret store, the fake service and a fake browser around it (acceptance/world.h).
// One test per scenario; each keeps a screenshot of every view it passes through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "acceptance/speech.h"
#include "encoder/probe/probe.h"
#include "fixtures/small_disk.h"
#include "platform/clock.h"
// Last: it brings Xlib's macros (Status, None, Success...).
#include "shell/x_window.h"

namespace vr::acceptance {
namespace {

using testing_support::FakeService;
using ::testing::HasSubstr;

constexpr const char* kTutorWords = "Good morning. Today we will practise the past tense of regular verbs.";
constexpr const char* kStudentWords = "Yesterday I walked to the market and bought seven green apples.";

// Where a phrase must be found in a track: the moment it was played, counted from the
// track's start (its file's creation), within this much.
constexpr double kPlacementToleranceMs = 100;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void sleep_until_ms(double wall) {
  const double left = wall - wall_ms();
  if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(left * 1000)));
}

class Acceptance : public ::testing::Test {
 protected:
  void SetUp() override { open_world(); }
  // The world; its program's temporary and data folders are `temp` and `data` when given.
  void open_world(const fs::path& temp = {}, const fs::path& data = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    world_ = std::make_unique<World>(info->name(), temp, data);
    ASSERT_TRUE(world_->ready()) << world_->problem();
    auto tutor = speak(w().dir(), "tutor", kTutorWords);
    auto student = speak(w().dir(), "student", kStudentWords);
    ASSERT_TRUE(tutor && student) << read_text(w().dir() / "espeak.log") << read_text(w().dir() / "ffmpeg.log");
    tutor_ = std::move(*tutor);
    student_ = std::move(*student);
  }
  void TearDown() override {
    std::error_code ec;
    if (world_) fs::copy_file(w().program_log(), w().shots() / "program.log", fs::copy_options::overwrite_existing, ec);
  }

  World& w() { return *world_; }
  std::string log() { return read_text(w().program_log()); }

  // From the sign-in screen through the fake browser to the setup view.
  void sign_in() {
    ASSERT_TRUE(w().wait_for(".sign-in-btn")) << log();
    w().shot("sign-in");
    const size_t visits = browser_pages().size();
    ASSERT_TRUE(w().click(".sign-in-btn")) << w().driver().last_error();
    ASSERT_TRUE(wait_until([&] { return browser_pages().size() > visits; }, 30s)) << log();
    EXPECT_THAT(browser_pages().back(), HasSubstr("Signed in successfully"));
  }
  std::vector<std::string> browser_pages() {
    std::vector<std::string> out;
    std::istringstream in(read_text(w().browser_log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The recordings on disk that were not there before this session began.
  std::vector<fs::path> fresh(const std::vector<fs::path>& files) const {
    std::vector<fs::path> out;
    for (const auto& f : files)
      if (!earlier_files_.count(f)) out.push_back(f);
    return out;
  }
  // Starts a recording from the setup view; the wall time at which it shows.
  double start_recording() {
    earlier_files_.clear();
    for (const auto& f : w().tab_files()) earlier_files_.insert(f);
    for (const auto& f : w().mic_files()) earlier_files_.insert(f);
    EXPECT_TRUE(w().click(".record-button-vinyl"));
    EXPECT_TRUE(w().wait_for(".session-view--recording")) << log();
    const double at = wall_ms();
    EXPECT_TRUE(wait_until([&] { return fresh(w().tab_files()).size() == 1 && fresh(w().mic_files()).size() == 1; }))
        << "new recordings on disk: " << fresh(w().tab_files()).size() << " tab, " << fresh(w().mic_files()).size()
        << " mic\n"
        << log();
    return at;
  }
  // Stops and waits for the confirm view with its save button usable.
  void stop_recording() {
    ASSERT_TRUE(w().click(".stop-button"));
    ASSERT_TRUE(w().wait_for(".confirm-overlay.visible", 30s)) << log();
    // The microphone's recording is settled once the form no longer waits for it.
    ASSERT_TRUE(wait_until([&] { return !w().exists(".confirm-overlay .completion-notice--info") ||
                                        w().text(".confirm-overlay .completion-notice--info")->find("still being prepared") ==
                                            std::string::npos; }, 30s))
        << log();
  }
  // This session's recordings as they are on disk now (one of each).
  std::pair<FileSnapshot, FileSnapshot> recordings() {
    const auto tabs = fresh(w().tab_files()), mics = fresh(w().mic_files());
    EXPECT_EQ(tabs.size(), 1u);
    EXPECT_EQ(mics.size(), 1u);
    if (tabs.size() != 1 || mics.size() != 1) return {};
    auto tab = snapshot(tabs[0]), mic = snapshot(mics[0]);
    EXPECT_TRUE(tab && mic);
    if (!tab || !mic) return {};
    EXPECT_GT(tab->birth_ms, 0) << "no creation time on this file system";
    return {*tab, *mic};
  }

  // Fills the save form and saves; the session registration is held until the
  // uploading view has been seen. Returns the progress labels the view showed.
  std::vector<std::string> save(const std::string& language, const std::string& tutor, const std::string& title) {
    EXPECT_TRUE(w().click(".confirm-overlay .lang-picker-pill"));
    EXPECT_TRUE(w().click_text(language));
    EXPECT_THAT(w().text(".confirm-overlay .lang-picker-value").value_or(""), HasSubstr(language));
    EXPECT_TRUE(w().type("#tutor-name", tutor));
    EXPECT_TRUE(w().type("#session-title", title));
    EXPECT_TRUE(w().wait_for(".confirm-overlay .btn-primary:not([disabled])", 30s)) << log();
    w().service().script(FakeService::Endpoint::kSessions, {FakeService::ordinary(60s)});
    // Every label the progress circle shows, in order.
    w().js(R"(
      window.vrSteps = [];
      const seen = () => {
        const e = document.querySelector('.session-circle-step');
        const t = e ? e.innerText.replace(/\s+/g, ' ').trim() : null;
        if (t && window.vrSteps[window.vrSteps.length - 1] !== t) window.vrSteps.push(t);
      };
      new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, characterData: true});
    )");
    EXPECT_TRUE(w().click(".confirm-overlay .btn-primary"));
    // The registration must be let go well within the program's 15 s per request.
    const double held = wall_ms();
    EXPECT_TRUE(w().wait_for(".session-circle-step", 10s)) << log();
    w().shot("uploading", 2s);
    w().service().release_delays();
    std::printf("session registration held for %.0f ms\n", wall_ms() - held);
    EXPECT_TRUE(w().wait_for(".post-flow-done-content.visible", 60s)) << log();
    w().shot("done");
    std::vector<std::string> steps;
    if (auto v = w().js("return window.vrSteps;"); v && v->is_array())
      for (const auto& s : v->items()) steps.push_back(s.as_string());
    return steps;
  }

  // The one session registration the service received.
  Json registration() {
    auto sessions = w().service().requests(FakeService::Endpoint::kSessions);
    EXPECT_EQ(sessions.size(), 1u) << [&] {
      std::string all;
      for (const auto& r : sessions) all += std::to_string(r.status) + " " + r.body + "\n";
      return all;
    }();
    EXPECT_EQ(w().service().duplicate_sessions(), 0u);
    if (sessions.empty()) return Json();
    auto body = messages::parse_json(sessions.back().body);
    EXPECT_TRUE(body.ok()) << sessions.back().body;
    return body.ok() ? *body : Json();
  }
  std::string member(const Json& v, const char* key) {
    const Json* m = v.find(key);
    return m != nullptr && m->is_string() ? m->as_string() : "";
  }

  double number(const Json& v, const char* key) {
    const Json* m = v.find(key);
    return m != nullptr && m->is_number() ? m->as_f64() : -1;
  }

  // The service's copy of a track, checked byte for byte against the file that was on
  // disk, and decoded.
  std::vector<float> uploaded_track(const std::string& key, const FileSnapshot& local) {
    auto object = w().service().object(key);
    EXPECT_TRUE(object.has_value()) << "nothing stored under " << key;
    if (!object) return {};
    EXPECT_EQ(sha256_hex(*object), local.sha256) << key << " differs from " << local.path;
    const fs::path copy = w().shots() / fs::path(key).filename();
    write_text(copy, *object);
    auto pcm = decode_audio(copy, w().dir() / "ffmpeg.log");
    EXPECT_TRUE(pcm.has_value()) << read_text(w().dir() / "ffmpeg.log");
    return pcm.value_or(std::vector<float>{});
  }

  // The wall time at which the sound server played (or heard) `phrase`.
  // Only a start between the wall times `after` and `before` counts, when given.
  double played_at(Listener& listener, const Phrase& phrase, double after = 0, double before = 0) {
    const auto heard = listener.finish();
    const double from = after > 0 ? after - listener.wall_at(0) : 0;
    const Match m = find_phrase(phrase, heard, from, before > 0 ? before - listener.wall_at(0) : 1e12);
    EXPECT_GT(m.score, 0.9) << "the sound server did not carry the phrase";
    return listener.wall_at(m.at_ms);
  }

  // After a save: the one registration names two stored tracks, each byte for byte
  // this session's file as it was before the upload, whose sizes it reports; the local
  // files are gone. The two tracks, decoded.
  struct Delivered {
    Json session;
    std::vector<float> tab, mic;
  };
  Delivered delivered(const FileSnapshot& tab, const FileSnapshot& mic) {
    Delivered d;
    d.session = registration();
    const Json* meta = d.session.find("recorderMetadata");
    EXPECT_TRUE(meta != nullptr) << messages::to_json(d.session);
    if (meta == nullptr) return d;
    EXPECT_EQ(messages::to_json(*meta->find("participatingStreams")), R"(["tab","mic"])");
    EXPECT_EQ(number(*meta, "tabBytes"), static_cast<double>(tab.bytes.size()));
    EXPECT_EQ(number(*meta, "micBytes"), static_cast<double>(mic.bytes.size()));
    EXPECT_EQ(w().service().count(FakeService::Endpoint::kUpload), 2u);
    d.tab = uploaded_track(member(d.session, "tabAudioR2Key"), tab);
    d.mic = uploaded_track(member(d.session, "micAudioR2Key"), mic);
    EXPECT_FALSE(fs::exists(tab.path)) << tab.path;
    EXPECT_FALSE(fs::exists(mic.path)) << mic.path;
    return d;
  }

  // `phrase`, played at wall time `played`, sits in `track` (which began at
  // `track_start`) at that moment.
  void expect_phrase_at(const std::vector<float>& track, double track_start, const Phrase& phrase, double played,
                        const std::string& what, double start_allowance = 0) {
    // The phrase is looked for within a second either side of when it was played.
    const Match m = find_phrase(phrase, track, played - track_start - 1000 - start_allowance,
                                played - track_start + 1000);
    const double expected = played - track_start;
    std::printf("%s: phrase at %.0f ms (correlation %.3f), played at %.0f ms\n", what.c_str(), m.at_ms, m.score,
                expected);
    EXPECT_GT(m.score, 0.9) << what;
    EXPECT_LE(m.at_ms, expected + kPlacementToleranceMs) << what;
    EXPECT_GE(m.at_ms, expected - kPlacementToleranceMs - start_allowance) << what;
  }
  // Nothing of `phrase` (played at `played`) in `track`: that span holds no sound,
  // while `own` (the track's phrase, played at `own_played`) is loud.
  void expect_phrase_absent(const std::vector<float>& track, double track_start, const Phrase& phrase, double played,
                            const Phrase& own, double own_played, const std::string& what) {
    const double from = played - track_start, to = from + phrase.seconds() * 1000;
    const double own_from = own_played - track_start, own_to = own_from + own.seconds() * 1000;
    const double quiet = rms_between(track, from, to), loud = rms_between(track, own_from, own_to);
    std::printf("%s: RMS %.5f where the other phrase played, %.5f under its own\n", what.c_str(), quiet, loud);
    EXPECT_GT(loud, 0.01) << what;
    EXPECT_LT(quiet, loud * 0.01) << what;
  }

  std::unique_ptr<World> world_;
  Phrase tutor_, student_;
  std::set<fs::path> earlier_files_;
};

TEST_F(Acceptance, FirstRunSignsInRecordsBothSidesAndDeliversThem) {
  ASSERT_TRUE(w().start_program()) << w().problem();
  sign_in();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  w().shot("setup");

  // The setup view offers the virtual microphone, chosen as the default.
  ASSERT_TRUE(w().click(".mic-pill-device"));
  ASSERT_TRUE(w().wait_for(".mic-pill-dropdown"));
  EXPECT_THAT(w().texts(".mic-pill-dropdown .device-option-name"), ::testing::Contains(HasSubstr("VirtualMicrophone")));
  EXPECT_THAT(w().text(".mic-pill-device-name").value_or(""), HasSubstr("VirtualMicrophone"));
  ASSERT_TRUE(w().click(".mic-pill-device"));

  // What the sound server plays and hears, with when.
  Listener speakers(w().sound().address(), "vr_speakers.monitor", w().dir() / "speakers.f32");
  Listener microphone(w().sound().address(), "vr_virtual_mic", w().dir() / "microphone.f32");
  const double started = start_recording();
  // About 20 s: the tutor speaks from 3 s, the student from 11 s.
  const double tutor_at = started + 3000, student_at = started + 11000;
  sleep_until_ms(tutor_at);
  Child tutor = w().sound().play("vr_speakers", tutor_.wav);
  w().shot("recording");
  sleep_until_ms(student_at);
  Child student = w().sound().play("vr_mic_feed", student_.wav);
  EXPECT_EQ(tutor.wait(), 0);
  EXPECT_EQ(student.wait(), 0);
  sleep_until_ms(student_at + student_.seconds() * 1000 + 3000);
  stop_recording();
  const double tutor_played = played_at(speakers, tutor_), student_played = played_at(microphone, student_);

  EXPECT_EQ(w().text(".confirm-overlay .metadata-form-title").value_or(""), "Session recorded");
  EXPECT_EQ(w().texts(".confirm-overlay .completion-notice"), std::vector<std::string>{});
  const auto [tab, mic] = recordings();
  w().shot("confirm");

  const auto steps = save("Spanish", "Ana Tutor", "Past tense practice");
  EXPECT_THAT(steps, ::testing::IsSupersetOf({"Uploading system audio", "Uploading microphone audio"}));

  // The registration carries the form's values and names the two stored tracks.
  const auto [session, tab_track, mic_track] = delivered(tab, mic);
  EXPECT_EQ(member(session, "targetLanguage"), "es");
  EXPECT_EQ(member(session, "tutorName"), "Ana Tutor");
  EXPECT_EQ(member(session, "sessionTitle"), "Past tense practice");

  // Each track holds its own phrase where it was played, and not the other one. Both
  // begin where the session began: the tutor's capture, which the window starts first.
  expect_phrase_at(tab_track, tab.birth_ms, tutor_, tutor_played, "system audio, tutor phrase");
  expect_phrase_at(mic_track, tab.birth_ms, student_, student_played, "microphone, student phrase");
  expect_phrase_absent(tab_track, tab.birth_ms, student_, student_played, tutor_, tutor_played, "system audio");
  expect_phrase_absent(mic_track, tab.birth_ms, tutor_, tutor_played, student_, student_played, "microphone");

  ASSERT_TRUE(w().click_text("Done"));
  EXPECT_TRUE(w().wait_for(".setup-view")) << log();
}

TEST_F(Acceptance, AfterAKillMidRecordingTheNextStartRecordsAWholeSession) {
  ASSERT_TRUE(w().start_program()) << w().problem();
  sign_in();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  w().shot("setup");
  const double started = start_recording();
  w().shot("recording");
  Child tutor = w().sound().play("vr_speakers", tutor_.wav);
  EXPECT_EQ(tutor.wait(), 0);
  sleep_until_ms(started + 3000);
  const fs::path killed_tab = fresh(w().tab_files()).at(0), killed_mic = fresh(w().mic_files()).at(0);
  ASSERT_TRUE(w().kill_program()) << log();
  const auto tab_at_kill = snapshot(killed_tab), mic_at_kill = snapshot(killed_mic);
  ASSERT_TRUE(tab_at_kill && mic_at_kill);

  // What a killed recording leaves: both files, with what had been written.
  for (const auto* killed : {&*tab_at_kill, &*mic_at_kill}) {
    auto pcm = decode_audio(killed->path, w().dir() / "ffmpeg.log");
    std::printf("killed %s: %zu bytes, %.2f s decodable\n", killed->path.filename().c_str(), killed->bytes.size(),
                pcm ? static_cast<double>(pcm->size()) / kRate : -1.0);
  }

  // The next start opens at the setup view, still signed in.
  ASSERT_TRUE(w().start_program()) << w().problem();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  EXPECT_FALSE(w().exists(".sign-in-btn"));
  w().shot("setup");

  // A new recording works end to end, the tutor's side included: no cleanup record
  // was left to refuse system-audio starts.
  EXPECT_TRUE(wait_until([&] { return count_of(log(), "event=cleanup_record_loaded status=none") == 2; })) << log();
  Listener speakers(w().sound().address(), "vr_speakers.monitor", w().dir() / "speakers.f32");
  Listener microphone(w().sound().address(), "vr_virtual_mic", w().dir() / "microphone.f32");
  const double restarted = start_recording();
  w().shot("recording");
  sleep_until_ms(restarted + 1000);
  Child tutor_again = w().sound().play("vr_speakers", tutor_.wav);
  Child student = w().sound().play("vr_mic_feed", student_.wav);
  EXPECT_EQ(tutor_again.wait(), 0);
  EXPECT_EQ(student.wait(), 0);
  sleep_until_ms(restarted + 1000 + std::max(tutor_.seconds(), student_.seconds()) * 1000 + 1500);
  stop_recording();
  const double tutor_played = played_at(speakers, tutor_), student_played = played_at(microphone, student_);
  EXPECT_EQ(w().text(".confirm-overlay .metadata-form-title").value_or(""), "Session recorded");
  EXPECT_EQ(w().texts(".confirm-overlay .completion-notice"), std::vector<std::string>{});
  const auto [tab, mic] = recordings();
  w().shot("confirm");
  save("French", "Luc", "After a crash");
  const auto [session, tab_track, mic_track] = delivered(tab, mic);
  expect_phrase_at(tab_track, tab.birth_ms, tutor_, tutor_played, "system audio, tutor phrase");
  expect_phrase_at(mic_track, tab.birth_ms, student_, student_played, "microphone, student phrase");

  // The killed recording's files stay where they were, unchanged, and none of their
  // bytes went to the service.
  for (const auto* killed : {&*tab_at_kill, &*mic_at_kill}) {
    const auto now = snapshot(killed->path);
    ASSERT_TRUE(now.has_value()) << killed->path << " is gone";
    EXPECT_EQ(now->sha256, killed->sha256) << killed->path;
    for (const auto& put : w().service().requests(FakeService::Endpoint::kUpload)) {
      const auto key = put.target.substr(std::string("/upload/").size());
      EXPECT_NE(sha256_hex(w().service().object(key).value_or("")), killed->sha256) << key;
    }
  }
  ASSERT_TRUE(w().click_text("Done"));
  EXPECT_TRUE(w().wait_for(".setup-view")) << log();
}

TEST_F(Acceptance, ADefaultOutputChangeMidRecordingKeepsWhatWasCaptured) {
  ASSERT_TRUE(w().start_program()) << w().problem();
  sign_in();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  w().shot("setup");
  Listener speakers(w().sound().address(), "vr_speakers.monitor", w().dir() / "speakers.f32");
  Listener microphone(w().sound().address(), "vr_virtual_mic", w().dir() / "microphone.f32");
  const double started = start_recording();
  sleep_until_ms(started + 1000);
  Child tutor = w().sound().play("vr_speakers", tutor_.wav);
  Child student_before = w().sound().play("vr_mic_feed", student_.wav);
  w().shot("recording");
  EXPECT_EQ(tutor.wait(), 0);
  EXPECT_EQ(student_before.wait(), 0);

  // The sound server's default output moves to a new device.
  ASSERT_TRUE(w().sound().pactl({"load-module", "module-null-sink", "sink_name=vr_headphones", "norewinds=1",
                                 "sink_properties=device.description=Headphones"}));
  ASSERT_TRUE(w().sound().pactl({"set-default-sink", "vr_headphones"}));
  const double changed = wall_ms();
  const std::string lost = "System audio lost — tutor audio is not being captured";
  EXPECT_TRUE(wait_until([&] { return w().text(".session-view--recording").value_or("").find(lost) != std::string::npos; }))
      << w().text(".session-view--recording").value_or("(no recording view)") << "\n" << log();
  w().shot("recording-system-audio-lost");

  // The recording goes on: the microphone hears the student afterwards.
  Child student = w().sound().play("vr_mic_feed", student_.wav);
  EXPECT_EQ(student.wait(), 0);
  EXPECT_TRUE(w().exists(".session-view--recording"));
  sleep_until_ms(wall_ms() + 1000);
  stop_recording();
  const double tutor_played = played_at(speakers, tutor_), student_before_played = played_at(microphone, student_, 0, changed),
               student_played = played_at(microphone, student_, changed);
  EXPECT_THAT(w().texts(".confirm-overlay .completion-notice"),
              ::testing::Contains(HasSubstr("Velmoranth couldn't reconnect to your tutor's audio. Audio captured "
                                            "before the interruption was saved.")));
  const auto [tab, mic] = recordings();
  w().shot("confirm");
  save("German", "Greta", "Headphones plugged in");
  const auto [session, tab_track, mic_track] = delivered(tab, mic);

  // The tutor's track keeps what it captured and ends about when the output moved;
  // the microphone's runs to the stop.
  expect_phrase_at(tab_track, tab.birth_ms, tutor_, tutor_played, "system audio, tutor phrase");
  expect_phrase_at(mic_track, tab.birth_ms, student_, student_before_played, "microphone, student phrase before");
  expect_phrase_at(mic_track, tab.birth_ms, student_, student_played, "microphone, student phrase after");
  const double tab_end = tab.birth_ms + tab_track.size() * 1000.0 / kRate;
  std::printf("system audio ends %.0f ms after the output moved\n", tab_end - changed);
  EXPECT_NEAR(tab_end, changed, 1500);
  EXPECT_GT(mic_track.size(), tab_track.size() + static_cast<size_t>(student_.seconds() * kRate));
  ASSERT_TRUE(w().click_text("Done"));
  EXPECT_TRUE(w().wait_for(".setup-view")) << log();
}

// The microphone drops off the bus and comes straight back (a loose plug, a USB hub
// resetting, a wireless headset reconnecting): its source goes away and returns
// within a moment, between two of the page's device checks, which therefore never see
// it gone. The recording takes the source up again, so the student heard afterwards is
// in the delivered track where they spoke.
TEST_F(Acceptance, AMicrophoneThatDropsOutForAMomentIsTakenUpAgain) {
  ASSERT_TRUE(w().start_program()) << w().problem();
  sign_in();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  Listener speakers(w().sound().address(), "vr_speakers.monitor", w().dir() / "speakers.f32");
  Listener before(w().sound().address(), "vr_virtual_mic", w().dir() / "microphone-before.f32");
  const double started = start_recording();
  sleep_until_ms(started + 1000);
  Child tutor = w().sound().play("vr_speakers", tutor_.wav);
  Child student_before = w().sound().play("vr_mic_feed", student_.wav);
  EXPECT_EQ(tutor.wait(), 0);
  EXPECT_EQ(student_before.wait(), 0);
  const double student_before_played = played_at(before, student_);

  // The virtual microphone's module, and how it was loaded.
  const auto modules = w().sound().pactl({"list", "modules", "short"});
  ASSERT_TRUE(modules);
  std::string index, args;
  std::istringstream in(*modules);
  for (std::string line; std::getline(in, line);) {
    if (line.find("source_name=vr_virtual_mic") == std::string::npos) continue;
    const auto tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
    index = line.substr(0, tab);
    args = line.substr(tab2 + 1);
    while (!args.empty() && (args.back() == '\t' || args.back() == ' ')) args.pop_back();
  }
  ASSERT_FALSE(index.empty()) << *modules;
  ASSERT_TRUE(w().sound().pactl({"unload-module", index}));
  sleep_until_ms(wall_ms() + 150);
  std::vector<std::string> load = {"load-module", "module-remap-source"};
  std::istringstream words(args);
  for (std::string a; words >> a;) load.push_back(a);
  ASSERT_TRUE(w().sound().pactl(load)) << args;
  ASSERT_TRUE(w().sound().pactl({"set-default-source", "vr_virtual_mic"}));
  const double back = wall_ms();

  // Some seconds later (the session has had time to notice), the student speaks.
  sleep_until_ms(back + 6000);
  w().shot("recording-after-the-microphone-came-back");
  const std::string view = w().text(".session-view--recording").value_or("(none)");
  std::printf("recording view: %s\n", view.c_str());
  Listener heard(w().sound().address(), "vr_virtual_mic", w().dir() / "microphone.f32");
  Child student = w().sound().play("vr_mic_feed", student_.wav);
  EXPECT_EQ(student.wait(), 0);
  sleep_until_ms(wall_ms() + 1000);
  stop_recording();
  const double student_played = played_at(heard, student_), tutor_played = played_at(speakers, tutor_);
  std::printf("confirm view: %s\n", w().text(".confirm-overlay").value_or("(none)").c_str());
  const auto [tab, mic] = recordings();
  std::printf("mic file %zu bytes, tab file %zu bytes\n", mic.bytes.size(), tab.bytes.size());
  save("German", "Greta", "Microphone dropped out");
  const auto [session, tab_track, mic_track] = delivered(tab, mic);
  expect_phrase_at(tab_track, tab.birth_ms, tutor_, tutor_played, "system audio, tutor phrase");
  expect_phrase_at(mic_track, tab.birth_ms, student_, student_before_played, "microphone, student before the drop-out");
  expect_phrase_at(mic_track, tab.birth_ms, student_, student_played, "microphone, student after the drop-out");
}

// "mm:ss" (or "h:mm:ss") as seconds; -1 when it is not a clock.
int clock_seconds(const std::string& text) {
  int h = 0, m = 0, sec = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%d", &h, &m, &sec) == 3) return h * 3600 + m * 60 + sec;
  if (std::sscanf(text.c_str(), "%d:%d", &m, &sec) == 2) return m * 60 + sec;
  return -1;
}

TEST_F(Acceptance, SigningOutAndInAgainDuringARecordingKeepsItRunning) {
  ASSERT_TRUE(w().start_program()) << w().problem();
  sign_in();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  w().shot("setup");
  Listener speakers(w().sound().address(), "vr_speakers.monitor", w().dir() / "speakers.f32");
  Listener microphone(w().sound().address(), "vr_virtual_mic", w().dir() / "microphone.f32");
  const double started = start_recording();
  w().shot("recording");
  sleep_until_ms(started + 1000);

  // Sign out from the user menu: the sign-in screen shows.
  ASSERT_TRUE(w().click(".user-menu-trigger"));
  ASSERT_TRUE(w().click_text("Sign out"));
  ASSERT_TRUE(w().wait_for(".sign-in-btn")) << log();
  // Both sides are heard while nobody is signed in.
  Child tutor = w().sound().play("vr_speakers", tutor_.wav);
  Child student = w().sound().play("vr_mic_feed", student_.wav);
  const size_t tokens_before = w().service().issued_tokens().size();
  sign_in();
  EXPECT_EQ(w().service().issued_tokens().size(), tokens_before + 1);
  ASSERT_TRUE(w().wait_for(".session-view--recording", 30s)) << log();

  // The clock shows the time since the recording began.
  const auto shown = w().text(".timer-ring-time");
  const double elapsed = (wall_ms() - started) / 1000;
  ASSERT_TRUE(shown.has_value());
  std::printf("clock %s after %.2f s\n", shown->c_str(), elapsed);
  EXPECT_NEAR(clock_seconds(*shown), elapsed, 1.5) << *shown;
  w().shot("recording");
  EXPECT_EQ(tutor.wait(), 0);
  EXPECT_EQ(student.wait(), 0);
  sleep_until_ms(wall_ms() + 1000);
  stop_recording();
  const double tutor_played = played_at(speakers, tutor_), student_played = played_at(microphone, student_);
  EXPECT_EQ(w().texts(".confirm-overlay .completion-notice"), std::vector<std::string>{});
  const auto [tab, mic] = recordings();
  w().shot("confirm");
  save("Italian", "Marco", "Signed in twice");
  const auto [session, tab_track, mic_track] = delivered(tab, mic);
  // The upload went out under the new sign-in.
  for (const auto& r : w().service().requests(FakeService::Endpoint::kPresign))
    EXPECT_EQ(r.header("authorization"), "Bearer " + w().service().issued_tokens().back());
  expect_phrase_at(tab_track, tab.birth_ms, tutor_, tutor_played, "system audio, tutor phrase");
  expect_phrase_at(mic_track, tab.birth_ms, student_, student_played, "microphone, student phrase");
  ASSERT_TRUE(w().click_text("Done"));
  EXPECT_TRUE(w().wait_for(".setup-view")) << log();
}

TEST_F(Acceptance, ARecordingWhoseUploadFailedIsKeptAfterTheSessionIsSavedWithoutIt) {
  ASSERT_TRUE(w().start_program()) << w().problem();
  sign_in();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  const double started = start_recording();
  sleep_until_ms(started + 1000);
  Child tutor = w().sound().play("vr_speakers", tutor_.wav);
  Child student = w().sound().play("vr_mic_feed", student_.wav);
  EXPECT_EQ(tutor.wait(), 0);
  EXPECT_EQ(student.wait(), 0);
  sleep_until_ms(wall_ms() + 1000);
  stop_recording();
  const auto [tab, mic] = recordings();

  // The tutor's track goes up; every attempt at the student's track is refused.
  w().service().script(FakeService::Endpoint::kUpload,
                       {FakeService::ordinary(), FakeService::Reply{503, "unavailable"},
                        FakeService::Reply{503, "unavailable"}, FakeService::Reply{503, "unavailable"}});
  save("Spanish", "Ana Tutor", "One track refused");
  EXPECT_EQ(w().service().count(FakeService::Endpoint::kUpload), 4u);
  const Json session = registration();
  const Json* meta = session.find("recorderMetadata");
  ASSERT_NE(meta, nullptr) << messages::to_json(session);
  EXPECT_EQ(messages::to_json(*meta->find("participatingStreams")), R"(["tab"])");

  // The session is registered with the tutor's track alone, and the student's
  // recording, which never reached the service, stays on this computer.
  ASSERT_TRUE(w().click_text("Done"));
  EXPECT_TRUE(w().wait_for(".setup-view")) << log();
  EXPECT_TRUE(fs::exists(mic.path)) << mic.path << ": the student's recording was deleted although its upload failed";
  EXPECT_TRUE(fs::exists(tab.path)) << tab.path;
}

TEST_F(Acceptance, ASignInTheServiceRefusesAtSaveLeadsToSigningInAgainAndTheRecordingIsDelivered) {
  ASSERT_TRUE(w().start_program()) << w().problem();
  sign_in();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  const double started = start_recording();
  sleep_until_ms(started + 1000);
  Child tutor = w().sound().play("vr_speakers", tutor_.wav);
  Child student = w().sound().play("vr_mic_feed", student_.wav);
  EXPECT_EQ(tutor.wait(), 0);
  EXPECT_EQ(student.wait(), 0);
  sleep_until_ms(wall_ms() + 1000);
  stop_recording();
  const auto [tab, mic] = recordings();

  // The token has lapsed on the service (expired or revoked): every presign of both
  // tracks is refused. Save again would be refused the same way, so the window must
  // ask for a sign-in again, keeping the recording.
  w().service().script(FakeService::Endpoint::kPresign,
                       std::vector<FakeService::Reply>(6, FakeService::Reply{401, R"({"error":"token expired"})"}));
  EXPECT_TRUE(w().click(".confirm-overlay .lang-picker-pill"));
  EXPECT_TRUE(w().click_text("Spanish"));
  EXPECT_TRUE(w().type("#session-title", "Refused, then saved"));
  EXPECT_TRUE(w().wait_for(".confirm-overlay .btn-primary:not([disabled])", 30s)) << log();
  EXPECT_TRUE(w().click(".confirm-overlay .btn-primary"));
  ASSERT_TRUE(w().wait_for(".sign-in-btn", 60s)) << log();
  EXPECT_EQ(w().service().count(FakeService::Endpoint::kPresign), 6u);
  EXPECT_EQ(w().service().count(FakeService::Endpoint::kSessions), 0u);
  EXPECT_TRUE(fs::exists(tab.path)) << tab.path;
  EXPECT_TRUE(fs::exists(mic.path)) << mic.path;

  sign_in();
  ASSERT_TRUE(w().wait_for(".confirm-overlay .btn-primary:not([disabled])", 30s)) << log();
  EXPECT_TRUE(wait_until([&] { return !w().exists(".upload-error-banner"); }, 10s)) << "the refusal stays shown";
  EXPECT_TRUE(w().click(".confirm-overlay .btn-primary"));
  EXPECT_TRUE(w().wait_for(".post-flow-done-content.visible", 60s)) << log();
  const Json session = registration();
  EXPECT_EQ(member(session, "sessionTitle"), "Refused, then saved");
  const Json* meta = session.find("recorderMetadata");
  ASSERT_NE(meta, nullptr) << messages::to_json(session);
  EXPECT_EQ(messages::to_json(*meta->find("participatingStreams")), R"(["tab","mic"])");
  for (const auto& r : w().service().requests(FakeService::Endpoint::kSessions))
    EXPECT_EQ(r.header("authorization"), "Bearer " + w().service().issued_tokens().back());
  EXPECT_TRUE(wait_until([&] { return !fs::exists(tab.path) && !fs::exists(mic.path); }, 20s))
      << "the local recordings stay after the session was registered";
  ASSERT_TRUE(w().click_text("Done"));
  EXPECT_TRUE(w().wait_for(".setup-view")) << log();
}


// The program started a second time while the first records (a second click on its
// icon): the second opens, and whatever the user does in it, the first one's
// recording goes on untouched and is delivered whole; nothing of the second is sent
// with it.
TEST_F(Acceptance, ASecondStartDuringARecordingLeavesTheFirstOneWhole) {
  ASSERT_TRUE(w().start_program()) << w().problem();
  sign_in();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  Listener speakers(w().sound().address(), "vr_speakers.monitor", w().dir() / "speakers.f32");
  Listener microphone(w().sound().address(), "vr_virtual_mic", w().dir() / "microphone.f32");
  start_recording();
  const auto first_tabs = fresh(w().tab_files()), first_mics = fresh(w().mic_files());
  ASSERT_EQ(first_tabs.size(), 1u);
  ASSERT_EQ(first_mics.size(), 1u);

  // The second start, signed in like the first.
  ASSERT_TRUE(w().start_second_program()) << w().problem();
  w().use_other();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << read_text(w().dir() / "program-2.log");
  w().shot("second-setup");
  // The user tries to record in it too.
  EXPECT_TRUE(w().click(".record-button-vinyl"));
  std::this_thread::sleep_for(4s);
  w().shot("second-after-record");
  std::printf("second window shows: %s\n", w().js("return document.body.innerText;").value_or(Json()).is_string()
                                                ? w().js("return document.body.innerText;")->as_string().c_str()
                                                : "?");
  w().use_other();

  // The first goes on recording: the tutor and the student speak now.
  const double tutor_at = wall_ms() + 500;
  sleep_until_ms(tutor_at);
  Child tutor = w().sound().play("vr_speakers", tutor_.wav);
  Child student = w().sound().play("vr_mic_feed", student_.wav);
  EXPECT_EQ(tutor.wait(), 0);
  EXPECT_EQ(student.wait(), 0);
  sleep_until_ms(tutor_at + std::max(tutor_.seconds(), student_.seconds()) * 1000 + 1500);

  // The second one is closed (its window's close button), whatever it was doing.
  w().use_other();
  const pid_t second = w().program_pid();
  std::printf("second pid %d\n", second);
  w().js("window.close();");
  w().use_other();

  stop_recording();
  const double tutor_played = played_at(speakers, tutor_), student_played = played_at(microphone, student_);
  EXPECT_EQ(w().text(".confirm-overlay .metadata-form-title").value_or(""), "Session recorded");
  EXPECT_EQ(w().texts(".confirm-overlay .completion-notice"), std::vector<std::string>{});
  std::printf("tab files now: %zu, mic files now: %zu\n", w().tab_files().size(), w().mic_files().size());
  for (const auto& f : w().tab_files()) std::printf("  %s\n", f.filename().c_str());
  for (const auto& f : w().mic_files()) std::printf("  %s\n", f.filename().c_str());
  ASSERT_TRUE(fs::exists(first_tabs[0])) << first_tabs[0];
  ASSERT_TRUE(fs::exists(first_mics[0])) << first_mics[0];
  const auto tab = snapshot(first_tabs[0]), mic = snapshot(first_mics[0]);
  ASSERT_TRUE(tab && mic);
  w().shot("confirm");
  save("German", "Jan", "Two windows");
  const auto [session, tab_track, mic_track] = delivered(*tab, *mic);
  expect_phrase_at(tab_track, tab->birth_ms, tutor_, tutor_played, "system audio, tutor phrase");
  expect_phrase_at(mic_track, tab->birth_ms, student_, student_played, "microphone, student phrase");
  ASSERT_TRUE(w().click_text("Done"));
  EXPECT_TRUE(w().wait_for(".setup-view")) << log();
  std::printf("--- second log ---\n%s\n", read_text(w().dir() / "program-2.log").c_str());
}


// The window's close button pressed in each phase of a session. The program ends by
// itself; what it leaves is the session's two recordings, each finished (it reads
// back whole and states its own duration) and unchanged once the capture had ended;
// and the service gets nothing that the user did not save.
TEST_F(Acceptance, ClosingTheWindowInEachPhaseLeavesFinishedRecordingsAndSendsNothingUnsaved) {
  ASSERT_TRUE(w().start_program()) << w().problem();
  sign_in();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();

  // Presses the close button and waits for the program to end.
  auto close_window = [&] {
    const pid_t pid = w().program_pid();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(testing_support::close_program_window(w().display(), pid));
    EXPECT_TRUE(wait_until([&] { return !testing_support::alive(pid); }, 90s)) << log();
    w().driver().end_session();
  };
  auto finished = [&](const fs::path& file) {
    SCOPED_TRACE(file.string());
    vr::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    SystemMonotonicClock clock;
    const auto probe = encoder::probe_artifact_handle(fd, clock.now() + 30s, clock);
    EXPECT_EQ(probe.kind, messages::ProbeResult::Kind::kValid) << probe.detail;
    std::printf("%s: %s, %.2f s\n", file.filename().c_str(), probe.kind == messages::ProbeResult::Kind::kValid ? "valid" : probe.detail.c_str(), probe.duration_secs);
  };

  struct Phase {
    const char* name;
    std::function<void()> reach;  // from the setup view to the phase
  };
  // Something to save: the tutor speaks at the start of each recording.
  auto speak_a_little = [&] {
    Child tutor = w().sound().play("vr_speakers", tutor_.wav);
    EXPECT_EQ(tutor.wait(), 0);
  };
  const Phase phases[] = {
      {"recording", [&] { speak_a_little(); w().shot("recording"); }},
      {"stopping",
       [&] {
         speak_a_little();
         ASSERT_TRUE(w().click(".stop-button"));
       }},
      {"save form", [&] { speak_a_little(); stop_recording(); w().shot("save-form"); }},
      {"uploading",
       [&] {
         speak_a_little();
         stop_recording();
         w().service().script(FakeService::Endpoint::kUpload, {FakeService::ordinary(60s), FakeService::ordinary(60s)});
         ASSERT_TRUE(w().click(".confirm-overlay .lang-picker-pill"));
         ASSERT_TRUE(w().click_text("Spanish"));
         ASSERT_TRUE(w().wait_for(".confirm-overlay .btn-primary:not([disabled])", 30s)) << log();
         ASSERT_TRUE(w().click(".confirm-overlay .btn-primary"));
         // The first track is on its way (the service holds it).
         ASSERT_TRUE(wait_until([&] { return w().service().count(FakeService::Endpoint::kUpload) > 0; }, 30s))
             << log();
         w().shot("uploading");
       }},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    std::printf("--- %s\n", phase.name);
    const size_t sessions_before = w().service().count(FakeService::Endpoint::kSessions);
    start_recording();
    const auto tabs = fresh(w().tab_files()), mics = fresh(w().mic_files());
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(mics.size(), 1u);
    phase.reach();
    close_window();
    finished(tabs[0]);
    finished(mics[0]);
    EXPECT_EQ(w().service().count(FakeService::Endpoint::kSessions), sessions_before);
    ASSERT_TRUE(w().start_program()) << w().problem();
    ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  }

  // Closed as the done view shows: the session was delivered and registered once, and
  // its recordings are gone from the disk.
  {
    const size_t sessions_before = w().service().count(FakeService::Endpoint::kSessions);
    start_recording();
    const auto tabs = fresh(w().tab_files()), mics = fresh(w().mic_files());
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(mics.size(), 1u);
    speak_a_little();
    stop_recording();
    w().service().release_delays();
    save("Spanish", "Ana", "Closed when done");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(tabs[0]) && !fs::exists(mics[0]); }, 60s)) << log();
    close_window();
    EXPECT_EQ(w().service().count(FakeService::Endpoint::kSessions), sessions_before + 1);
  }
}

// One small disk holds all that the program writes: its temporary folder, where both
// tracks are written, and the user's data folder (credentials, the page's storage and
// settings, the keyring). Mounting it needs root; elsewhere the test skips.
class AcceptanceOnASmallDisk : public Acceptance {
 protected:
  void SetUp() override {
    VR_REQUIRE_SMALL_DISK(disk_);
    open_world(disk_.root(), disk_ / "data");
  }
  void TearDown() override {
    Acceptance::TearDown();
    // The program ends before its disk goes.
    world_.reset();
  }
  testing_support::SmallDisk disk_{8192};
};

// The disk fills during a recording and is kept full through the stop, the save, the
// upload and the deletion: both tracks are delivered whole, with what was said before
// the disk filled and in the moments after it (the room each file keeps ahead), the
// session is registered once, nothing is reported lost, and the local files are deleted
// as after any upload.
TEST_F(AcceptanceOnASmallDisk, ADiskThatFillsDuringARecordingLosesNothingRecorded) {
  ASSERT_TRUE(w().start_program()) << w().problem();
  sign_in();
  ASSERT_TRUE(w().wait_for(".setup-view", 30s)) << log();
  Listener speakers(w().sound().address(), "vr_speakers.monitor", w().dir() / "speakers.f32");
  Listener microphone(w().sound().address(), "vr_virtual_mic", w().dir() / "microphone.f32");
  const double started = start_recording();
  // The tutor speaks before the disk fills, the student after.
  sleep_until_ms(started + 1000);
  Child tutor = w().sound().play("vr_speakers", tutor_.wav);
  EXPECT_EQ(tutor.wait(), 0);
  const double filled = wall_ms();
  ASSERT_TRUE(disk_.fill());
  Child student = w().sound().play("vr_mic_feed", student_.wav);
  w().shot("recording-disk-full");
  EXPECT_EQ(student.wait(), 0);
  sleep_until_ms(wall_ms() + 1000);
  stop_recording();
  const double tutor_played = played_at(speakers, tutor_), student_played = played_at(microphone, student_);
  EXPECT_LT(tutor_played + tutor_.seconds() * 1000, filled);
  EXPECT_GT(student_played, filled);
  EXPECT_EQ(w().text(".confirm-overlay .metadata-form-title").value_or(""), "Session recorded");
  EXPECT_EQ(w().texts(".confirm-overlay .completion-notice"), std::vector<std::string>{});
  const auto [tab, mic] = recordings();
  std::printf("tab %zu bytes, mic %zu bytes; the disk filled %.0f ms into the recording\n", tab.bytes.size(),
              mic.bytes.size(), filled - tab.birth_ms);
  w().shot("confirm");

  // What the closed files gave back is taken too: nothing can be written from here on.
  ASSERT_TRUE(disk_.fill());
  const auto steps = save("Spanish", "Ana Tutor", "Disk filled");
  EXPECT_THAT(steps, ::testing::IsSupersetOf({"Uploading system audio", "Uploading microphone audio"}));
  const auto [session, tab_track, mic_track] = delivered(tab, mic);
  const Json* meta = session.find("recorderMetadata");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(member(*meta->find("systemAudio"), "disposition"), "clean") << messages::to_json(*meta);
  expect_phrase_at(tab_track, tab.birth_ms, tutor_, tutor_played, "system audio, tutor phrase before the disk filled");
  expect_phrase_at(mic_track, tab.birth_ms, student_, student_played, "microphone, student phrase after it filled");
  // Each track runs to the stop.
  for (const auto& [what, track, bytes] :
       {std::tuple{"system audio", &tab_track, &tab.bytes}, std::tuple{"microphone", &mic_track, &mic.bytes}}) {
    const double seconds = static_cast<double>(track->size()) / kRate;
    std::printf("%s: %.2f s delivered (%zu bytes), %.2f s after the disk filled\n", what, seconds, bytes->size(),
                (tab.birth_ms + seconds * 1000 - filled) / 1000);
    EXPECT_GT(tab.birth_ms + seconds * 1000, student_played + student_.seconds() * 1000) << what;
  }
  ASSERT_TRUE(w().click_text("Done"));
  EXPECT_TRUE(w().wait_for(".setup-view")) << log();
}

}  // namespace
}  // namespace vr::acceptance
