#pragma once
// Types of the API layers that the list, file and upload interfaces name; each lives in
// the generated code of its API and is taken here by reference only.

namespace local_tarvocloud::handler::backend::models {
struct DeleteShareUserItem;
struct QuotaResponse;
struct ShareUserItem;
}  // namespace local_tarvocloud::handler::backend::models

// Parameters and inline bodies of the back-end API's operations.
namespace local_tarvocloud::handler::backend::operations {
struct AddNumberToLPRListParamsBodyItems0;
struct CreateLPRListBody;
struct GetLPRListNumbersParams;
struct GetLPRListsByUserParams;
struct QuotaRequestParams;
struct UpdateLPRListBody;
}  // namespace local_tarvocloud::handler::backend::operations

// The generated client of the upload service, one namespace per operation group.
namespace local_tarvocloud::service::uploader::models {
struct Quota;
}  // namespace local_tarvocloud::service::uploader::models

namespace local_tarvocloud::service::uploader::client::Upload {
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
}  // namespace local_tarvocloud::service::uploader::client::Upload

namespace local_tarvocloud::service::uploader::client::Download {
class DownloadFileOK;
class DownloadFileParams;
class DownloadFileThumbnailOK;
class DownloadFileThumbnailParams;
}  // namespace local_tarvocloud::service::uploader::client::Download

namespace local_tarvocloud::service::uploader::client::Delete {
class DeleteFileNoContent;
class DeleteFileParams;
}  // namespace local_tarvocloud::service::uploader::client::Delete

namespace local_tarvocloud::service::uploader::client::Remove {
class RemoveFileNoContent;
class RemoveFileParams;
}  // namespace local_tarvocloud::service::uploader::client::Remove

namespace local_tarvocloud::model {
namespace apimodels = handler::backend::models;
namespace apiops = handler::backend::operations;
namespace upclient = service::uploader::client;
namespace upmodels = service::uploader::models;
}  // namespace local_tarvocloud::model
