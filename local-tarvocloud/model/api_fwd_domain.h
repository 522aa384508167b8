#pragma once
// Parameters and bodies of the backend API's domain operations that the domain service
// takes; the operations package defines them.

namespace local_tarvocloud::handler::backend::restapi::operations::domains {
struct CreateManagedDomainBody;
struct CreateSingleNodeManagedDomainBody;
struct DeleteManagedDomainBody;
struct GetTVRConnectAddrParams;
struct SwitchManagedDomainBody;
struct UpdateDomainFieldsBody;
}  // namespace local_tarvocloud::handler::backend::restapi::operations::domains

namespace local_tarvocloud::model {
namespace domain_ops = handler::backend::restapi::operations::domains;
}  // namespace local_tarvocloud::model
