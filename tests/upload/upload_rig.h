/*
 * Builds the setting that the upload and session tests share. Constructing an UploadRig points the
 * API address at a local fake service, makes that service accept one token and stores credentials
 * holding it. A test then writes recordings with tab_file or mic_file, passes env.store and events
 * to the code it runs, and checks steps() and the service's requests.
 */
#pragma once
// A signed-in account against the fake service, with the session's recordings in a
// private temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/fake_service.h"
#include "fixtures/recording_events.h"
#include "messages/upload.h"
#include "tests/auth/account_env.h"

namespace vr::testing_support {

inline constexpr const char* kTestToken = "vlmr_test-token";

struct UploadRig {
  AccountEnv env;
  FakeService service;
  // Must follow service, whose address it takes.
  EnvGuard api{"VELMORANTH_API_URL", service.base_url()};
  RecordingEvents events;

  UploadRig() {
    service.accept_token(kTestToken);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(env.store->store_credentials(sample_credentials(kTestToken)).ok());
    ::testing::internal::GetCapturedStderr();
    std::filesystem::create_directories(recordings());
  }
  std::filesystem::path temp() const { return env.root.path(); }
  std::filesystem::path recordings() const { return env.root.path() / "velmoranth-recordings"; }
  std::string tab_file(const std::string& name, const std::string& bytes) const {
    write_text(temp() / name, bytes);
    return (temp() / name).string();
  }
  std::string mic_file(const std::string& name, const std::string& bytes) const {
    write_text(recordings() / name, bytes);
    return (recordings() / name).string();
  }
  // The "upload-step" payloads, in order.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events.events()) {
      // Another event name fails the test here, so callers compare payloads alone.
      EXPECT_EQ(name, "upload-step");
      out.push_back(payload);
    }
    return out;
  }
};

}  // namespace vr::testing_support
