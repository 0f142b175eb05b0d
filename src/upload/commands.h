/*
 * Bundles the stores, event emitter and settings that the upload handlers share, and declares the
 * call that binds them to a dispatcher.
 */
#pragma once
// The upload commands: start_upload, create_session and delete_session_files.
#include <memory>

#include "auth/credentials.h"
#include "lib/dispatcher.h"
#include "platform/ipc.h"
#include "platform/runtime/runtime.h"
#include "upload/deletion.h"
#include "upload/session.h"
#include "upload/upload.h"

namespace vr::upload {

struct UploadDeps {
  std::shared_ptr<auth::CredentialStore> credentials;
  std::shared_ptr<ipc::EventEmitter> events;
  std::shared_ptr<mic::MicDeletionAuthority> mic_deletion;  // the capture controller
  UploadSettings upload;
  SessionSettings session;
  DeletionSettings deletion;
};

// Keeps the address of `runtime`, which must therefore outlive the registered handlers and their
// tasks.
void register_upload_commands(lib::Dispatcher& dispatcher, rt::Runtime& runtime, UploadDeps deps);

}  // namespace vr::upload
