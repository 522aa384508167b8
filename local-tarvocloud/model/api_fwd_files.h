#pragma once
// Types of the API layers that the list, file and upload interfaces name; each lives in
// the generated code of its API and is taken here by reference only.

namespace local_tarvocloud::handler::backend::models {
struct DeleteShareUserItem;
struct QuotaResponse;
struct ShareUserItem;
}  // namespace local_tarvocloud::handler::backend::models

// Parameters and inline bodies of the back-end API's operations, by operation group.
namespace local_tarvocloud::handler::backend::restapi::operations::lpr {
struct AddNumberToLPRListParamsBodyItems0;
struct CreateLPRListBody;
struct GetLPRListNumbersParams;
struct GetLPRListsByUserParams;
struct UpdateLPRListBody;
}  // namespace local_tarvocloud::handler::backend::restapi::operations::lpr

namespace local_tarvocloud::handler::backend::restapi::operations::uploader {
struct QuotaRequestParams;
}  // namespace local_tarvocloud::handler::backend::restapi::operations::uploader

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
