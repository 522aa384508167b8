#pragma once
// Types of the upload service's generated client that the upload interfaces name; each
// lives in the client's generated code and is taken here by reference only.
//
// Names only: nothing here looks a record up or holds state that threads could share.

// The generated client of the upload service, one namespace per operation group ("delete"
// takes a trailing underscore, being a keyword).
namespace local_tarvocloud::service::uploader::models {
struct Quota;
}  // namespace local_tarvocloud::service::uploader::models

namespace local_tarvocloud::service::uploader::client::upload {
class CommitPartialFileUploadNoContent;
class CommitPartialFileUploadParams;
class GetQuotaOK;
class GetQuotaParams;
class InitPartialFileUploadOK;
class InitPartialFileUploadParams;
class PartialFileUploadNoContent;
class PartialFileUploadParams;
class UploadFileOK;
class UploadFileParams;
}  // namespace local_tarvocloud::service::uploader::client::upload

namespace local_tarvocloud::service::uploader::client::download {
class DownloadFileOK;
class DownloadFileParams;
class DownloadFileThumbnailOK;
class DownloadFileThumbnailParams;
}  // namespace local_tarvocloud::service::uploader::client::download

namespace local_tarvocloud::service::uploader::client::delete_ {
class DeleteFileNoContent;
class DeleteFileParams;
}  // namespace local_tarvocloud::service::uploader::client::delete_

namespace local_tarvocloud::service::uploader::client::remove {
class RemoveFileNoContent;
class RemoveFileParams;
}  // namespace local_tarvocloud::service::uploader::client::remove
