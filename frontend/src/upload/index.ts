export {
  NOT_AUTHENTICATED,
  NOTHING_TO_UPLOAD,
  SILENT_TUTOR_WITHOUT_MIC,
  signInRefused,
  UNEXPECTED_SESSION_REPLY,
  UNEXPECTED_UPLOAD_REPLY,
  useUpload,
} from './useUpload';
export type { UploadOperation, UploadPhase, UploadState, UploadStepName, UseUpload } from './useUpload';
