/*
 * Keeps lists of faces with their photographs and lets on-site servers learn of changes. A face
 * consists of a file row and a face row, while its picture lies in the upload service. Most
 * changes write their rows and then call SyncForAllViewUsers, which marks owners and share
 * holders; GetFacesDiff later delivers the difference. Pictures are uploaded before their rows are
 * written and deleted only after a commit, so a rollback cannot leave rows naming a picture that
 * was removed too early. Bulk upload adds worker threads, fed one photograph at a time through a
 * Handover.
 */
#include "local-tarvocloud/service/faces/faces.h"

#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/file_lists_fields.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/faces/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/uploader/models/models.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/core/uuid.h"
#include "platform/db/db.h"
#include "platform/http/multipart.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::faces {

// Tries each separator in turn, and a later one that gives enough pieces overwrites an earlier
// result. "Ivanov_Ivan_Sales_1.jpg" gives four pieces at "_": surname Ivanov, name Ivan,
// department Sales. "Ivanov.Ivan.jpg" gives three at ".": surname and name, no department.
// "Ivanov_Ivan.jpg" gives only two at either, so the whole file name stays as the name.
NameParts NamesFromFileName(const std::string& file_name) {
  NameParts out{file_name, std::nullopt, std::nullopt};
  for (std::string_view sep : {".", ",", " ", "_"}) {
    auto pieces = core::strings::Split(file_name, sep);
    if (pieces.size() >= 3) {
      out.Surname = std::string(pieces[0]);
      out.Name = std::string(pieces[1]);
    }
    if (pieces.size() >= 4) out.Department = std::string(pieces[2]);
  }
  return out;
}

namespace {

using model::DBContext;
using model::FaceDescription;
using model::FaceListDescription;
using model::TVCContext;

core::Error AppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}

// A scope whose transaction begins at once, so one that only calls out still commits.
core::Error InScope(DBContext& c, const std::function<core::Error()>& fn) {
  return c.DoInCurrentContext([&]() -> core::Error {
    (void)c.GetTx();
    return fn();
  });
}

// The store's no-rows answer of a look-up as no record.
core::Result<std::optional<FaceListDescription>> Found(core::Result<FaceListDescription> r) {
  // Only the no-rows error becomes an empty optional; any other store error goes on to the caller,
  // so a failing database is not mistaken for a missing list.
  if (r.ok()) return std::optional<FaceListDescription>(std::move(*r));
  if (core::errors::Is(r.error(), db::ErrNoRows)) return std::optional<FaceListDescription>();
  return r.error();
}

// An exact comparison: "IMAGE/PNG" or a type with parameters after it is refused.
bool Accepted(const std::string& mime) { return mime == "image/gif" || mime == "image/png" || mime == "image/jpeg"; }

// Every piece of work of a bulk upload, handed from the reader to a worker.
struct Item {
  // Owns the bytes of the whole photograph. CreateFace reads them through a view, so the item has
  // to live until its upload has returned.
  std::string data, mime, file_name;
};

// A hand-over without buffer: Put waits until a worker took the item.
class Handover {
 public:
  // The first wait is for a free slot, the second for a worker to empty it again. As Produce reads
  // the next part only after Put returned, memory holds at most one photograph per worker and one
  // more: five with four workers.
  bool Put(Item it) TC_EXCLUDES(mu_) {
    core::MutexLock l(mu_);
    cv_.wait(l, [&]() TC_REQUIRES(mu_) { return !full_ || closed_; });
    if (closed_) return false;
    item_ = std::move(it);
    full_ = true;
    // Both sides wait on the same condition variable, so all are woken; waking a single thread
    // could pick one whose condition is still false.
    cv_.notify_all();
    cv_.wait(l, [&]() TC_REQUIRES(mu_) { return !full_ || closed_; });
    return true;
  }
  std::optional<Item> Take() TC_EXCLUDES(mu_) {
    core::MutexLock l(mu_);
    cv_.wait(l, [&]() TC_REQUIRES(mu_) { return full_ || done_ || closed_; });
    // A waiting item is handed out even after Done or Close; the empty answer, which ends a
    // worker's loop, comes only when there is none.
    if (!full_) return std::nullopt;
    full_ = false;
    cv_.notify_all();
    // The return value is built before the lock is released, so a woken Put cannot overwrite item_
    // while it is being moved out.
    return std::move(item_);
  }
  // Says that no further item will come. Workers waiting in Take then get the empty answer and
  // finish.
  void Done() TC_EXCLUDES(mu_) {
    core::MutexLock l(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Close() TC_EXCLUDES(mu_) {
    core::MutexLock l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  Item item_ TC_GUARDED_BY(mu_);
  // True from the moment Put has filled item_ until Take empties it; item_ has meaning only in
  // between.
  bool full_ TC_GUARDED_BY(mu_) = false;
  bool done_ TC_GUARDED_BY(mu_) = false;
  bool closed_ TC_GUARDED_BY(mu_) = false;
};

// Holds no state of a request: everything read or written goes through the context passed in, and
// the members are set once in the constructor.
class Service final : public model::FaceService {
 public:
  Service(std::shared_ptr<model::FileInfoService> files, const core::Clock& clock, Options o)
      : files_(std::move(files)), clock_(clock), workers_(o.Workers) {
    // hardware_concurrency may answer 0 when the number is unknown. At least one worker must
    // exist, or Put would wait forever in a bulk upload.
    if (workers_ <= 0) workers_ = std::max(1u, std::thread::hardware_concurrency());
  }

  // ---- lists ----
  core::Result<FaceListDescription> CreateFaceListDescription(DBContext& c, const model::User& owner,
                                                              const std::string& name, const std::string& description,
                                                              double score) override {
    FaceListDescription l;
    l.OwnerID = owner.ID;
    l.Name = name;
    l.Description = description;
    l.Score = score;
    l.VmsID = core::NewUUID();
    // The name is looked up together with the owner, so two users may each have a list of the same
    // name.
    if (TC_TRY(store::listNameTaken(c.GetTx(), name, owner.ID)))
      return AppError("face_list.already.exists", "face_list with such name already existed for this user", 400);
    TC_CHECK(store::createList(c.GetTx(), l));
    // A list just created has no shares yet, so its owner is the only one to mark.
    if (core::Error err = c.Services().SynchronizationService()->MarkFacesConfigurationChangedForUsers(c, {owner.ID}))
      return err;
    return l;
  }

  core::Result<std::optional<FaceListDescription>> GetFaceListDescription(DBContext& c, int64_t id) override {
    return Found(store::getActiveList(c.GetTx(), id));
  }

  core::Result<std::optional<FaceListDescription>> GetFaceListDescriptionByFaceID(DBContext& c,
                                                                                  int64_t face_id) override {
    return Found(store::getActiveListOfFace(c.GetTx(), face_id));
  }

  core::Result<std::vector<FaceListDescription>> GetFaceListDescriptionsByFaceIDs(
      DBContext& c, const std::vector<int64_t>& face_ids) override {
    // An empty id list is an error and not an empty answer, which MoveFaces and DeleteManyFaces
    // pass on to their callers.
    if (face_ids.empty()) return core::errors::New("pq: empty list of face ids");
    return store::listActiveListsOfFaces(c.GetTx(), face_ids);
  }

  core::Result<std::vector<std::string>> GetFaceListsWMSIdsByUser(DBContext& c, int64_t user_id) override {
    return store::listVMSIDsByOwner(c.GetTx(), user_id);
  }

  core::Result<std::vector<model::FaceListDescriptionWithUserRole>> GetFaceListDescriptions(
      DBContext& c, const model::User& u) override {
    auto rows = TC_TRY(store::listListsWithRole(c.GetTx(), u.ID));
    std::vector<model::FaceListDescriptionWithUserRole> out;
    for (auto& r : rows) out.push_back({r.FaceListDescription, r.Role.value_or(""), r.FromEmail.value_or("")});
    return out;
  }

  core::Error UpdateFaceListDescription(TVCContext& c, const FaceListDescription& list) override {
    FaceListDescription l = list;
    // The time is set here on a copy, so a ChangeTime the caller filled in has no effect.
    l.ChangeTime = clock_.Now();
    TC_CHECK(store::updateList(c.GetTx(), l));
    return SyncForAllViewUsers(c, {l});
  }

  // The faces go through DeleteFaces like single ones, so their photographs are cleaned up after
  // the commit too. The list is then ended by its HistoryTime.
  core::Error DeleteFaceListDescription(TVCContext& c, const FaceListDescription& list) override {
    auto faces = TC_TRY(store::listActiveFacesOfList(c.GetTx(), list.ID));
    TC_CHECK(DeleteFaces(c, faces));
    FaceListDescription l = list;
    l.HistoryTime = clock_.Now();
    TC_CHECK(store::markListDeleted(c.GetTx(), l));
    return SyncForAllViewUsers(c, {l});
  }

  // ---- listing and reading ----
  core::Result<model::FaceDescriptionsPage> ListFaceDescriptions(TVCContext& c, const model::User& u,
                                                                 int64_t face_list_id,
                                                                 const model::FacesListParams& p) override {
    auto list = TC_TRY(store::getActiveList(c.GetTx(), face_list_id));
    // Reading needs any active share, whatever its role; moving and deleting faces ask HasAccess,
    // which wants "edit".
    if (list.OwnerID != u.ID) {
      auto share = TC_TRY(ActiveShare(c, list.ID, list.OwnerID, u.ID));
      if (!share)
        return AppError(core::Sprintf("user %d has not access to face list %d", u.ID, face_list_id),
                        "client activity is forbidden", 403);
    }
    model::FaceDescriptionsPage page;
    int64_t total = 0;
    util::ListPageParamsImpl paging;
    paging.SetLimit(p.Limit());
    paging.SetOffset(p.Offset());
    if (core::Error err =
            store::listFacesPage(c.GetTx(), face_list_id, p.MetaFilter(), p.SortBy(), paging, total, page.Faces))
      return util::NewServerError(err);
    page.Total = static_cast<int>(total);
    // Links are made face by face through the upload service, and one failure fails the whole
    // page.
    for (auto& f : page.Faces)
      if (core::Error err = CreateLinks(c, f)) return util::NewServerError(err);
    return page;
  }

  core::Result<FaceDescription> GetFaceDescriptionByFaceID(TVCContext& c, int64_t face_id) override {
    auto f = FindFace(c, face_id);
    // Two outcomes are kept apart: a failing look-up is logged and passed on as it is, while a
    // face that does not exist gives a 404 and no log line.
    if (!f.ok()) {
      c.Log().WithError(f.error()).Error("can not find face by ID");
      return f.error();
    }
    if (!*f) return AppError("not.found", "not found", 404);
    return **f;
  }

  core::Result<std::vector<model::FacePreview>> GetFacesPreviewLinks(TVCContext& c,
                                                                     const std::vector<std::string>& vms_ids) override {
    if (vms_ids.empty()) return std::vector<model::FacePreview>();
    auto out = TC_TRY(store::listPreviews(c.GetTx(), vms_ids));
    for (auto& p : out) {
      // A preview is identified to the upload service by its key, with 0 in place of the file id;
      // just the thumbnail link is used.
      auto links = TC_TRY(c.Services().UploaderService()->CreateLinks({0, p.Key}));
      p.PreviewLink = links.ThumbnailLink;
    }
    return out;
  }

  // ---- single faces ----
  core::Result<FaceDescription> CreateFaceDescription(TVCContext& c, const FaceDescription& face) override {
    FaceDescription f = face;
    // Insert fills f with the new file row and the change time, which is why f and not the
    // argument is returned. The list it gives back tells whom to mark.
    auto list = TC_TRY(Insert(c, f));
    if (core::Error err = SyncForAllViewUsers(c, {list})) return err;
    return f;
  }

  core::Error UpdateFaceDescription(TVCContext& c, const FaceListDescription& list, int64_t face_id,
                                    const model::FaceMetaParams& meta) override {
    // Nothing given, nothing written, and so nothing for the on-site servers to fetch. The
    // caller's scope still gets its (empty) transaction to commit.
    if (!TC_TRY(store::updateFaceMeta(c.GetTx(), face_id, meta, clock_.Now()))) return nullptr;
    return SyncForAllViewUsers(c, {list});
  }

  core::Error DeleteFaceDescription(TVCContext& c, const FaceListDescription& list, int64_t face_id) override {
    auto f = FindFace(c, face_id);
    if (!f.ok()) {
      c.Log().WithError(f.error()).Error("can not find face by ID");
      return f.error();
    }
    if (!*f) return AppError("not.found", "not found", 404);
    TC_CHECK(DeleteFaces(c, {**f}));
    return SyncForAllViewUsers(c, {list});
  }

  // ---- several faces ----
  core::Error MoveFaces(DBContext& c, const model::User& u, int64_t target_face_list_id,
                        const std::vector<int64_t>& face_ids) override {
    auto lists = TC_TRY(c.Services().FaceService()->GetFaceListDescriptionsByFaceIDs(c, face_ids));
    if (lists.empty()) return AppError("no face from faceIds is on the face lists", "", 400);
    auto target = TC_TRY(store::getActiveList(c.GetTx(), target_face_list_id));
    // The target joins the lists the faces come from, so that it needs edit access as well and its
    // viewers are marked together with theirs.
    lists.push_back(target);
    if (!TC_TRY(HasAccess(c, u, lists))) return AppError("not.authorized", "authorization failed", 403);
    auto faces = TC_TRY(FindFaces(c, face_ids));
    if (faces.empty()) return nullptr;
    // A move ends the old file row and inserts the face anew in the target list under a new VmsID.
    // The picture is not uploaded again: the new file row takes over its key. DeleteFileInfo is
    // called directly because DeleteFaces would also plan the removal of the picture.
    for (auto& f : faces) {
      TC_CHECK(files_->DeleteFileInfo(c, "", {f.File.FileInfo}));
      f.FaceListID = target.ID;
      f.FaceListVmsID = target.VmsID;
      f.VmsID = core::NewUUID();
      TC_TRY(Insert(c, f));
    }
    // The logger is looked up by name and may be absent, in which case the move goes on without a
    // log line.
    if (const auto* backend = c.Services().LogMap().Get("backendLogs"))
      backend->With("toFaceList", target_face_list_id).Debug("faces moved to another toFaceList");
    return SyncForAllViewUsers(c, lists);
  }

  core::Error DeleteManyFaces(DBContext& c, const model::User& u, const std::vector<int64_t>& face_ids) override {
    auto lists = TC_TRY(c.Services().FaceService()->GetFaceListDescriptionsByFaceIDs(c, face_ids));
    if (lists.empty()) return AppError("no face from faceIds is on the face lists", "", 400);
    // One list without the right refuses the whole call, also for the faces the user could have
    // deleted.
    if (!TC_TRY(HasAccess(c, u, lists))) return AppError("not.authorized", "authorization failed", 403);
    auto faces = TC_TRY(FindFaces(c, face_ids));
    if (faces.empty()) return nullptr;
    TC_CHECK(DeleteFaces(c, faces));
    return SyncForAllViewUsers(c, lists);
  }

  // ---- bulk upload ----
  core::Result<std::vector<FaceDescription>> BulkCreateFaces(TVCContext& c, http::MultipartReader& images,
                                                             const FaceListDescription& list, int64_t size) override {
    // Checked once, before the first part is read, for the size the caller states for the whole
    // upload. The quota is that of the list's owner, whoever uploads, and is handed on to each
    // single upload.
    auto quota = CheckQuota(c, list.OwnerID, size);
    if (!quota.ok()) {
      c.Log().With("face list owner", list.OwnerID).WithError(quota.error()).Error("check owner quota failed");
      return quota.error();
    }
    Handover items;
    // The workers' results and their error log lines, one worker at a time.
    struct {
      core::Mutex mu;
      std::vector<FaceDescription> out TC_GUARDED_BY(mu);
    } done;
    {
      // Every worker takes items until the reader is done, so a failing photograph costs
      // only itself; all threads have ended when this block does.
      std::vector<std::jthread> workers;
      for (int i = 0; i < workers_; i++)
        workers.push_back(core::Spawn("face upload worker", [&](std::stop_token) {
          while (auto it = items.Take()) {
            // Runs outside the lock, so uploads go on in parallel and only storing a result or
            // logging an error is serialised. Results therefore come in the order of completion,
            // not in that of the upload.
            auto f = CreateFace(c, list, *it, *quota);
            core::MutexLock l(done.mu);
            if (!f.ok()) {
              c.Log().With("fileName", it->file_name).WithError(f.error()).Error("upload face error");
              continue;
            }
            done.out.push_back(std::move(*f));
          }
        }));
      // Reading stays on the calling thread, so a single thread uses the multipart reader.
      Produce(c, images, items);
      // Has to come before the block ends. The jthread destructors join there, and the workers
      // ignore the stop token, so without Done they would stay in Take and the join would never
      // return.
      items.Done();
    }
    // One mark for the whole batch, made after the last worker has committed its rows, so a server
    // that pulls because of it finds them.
    TC_CHECK(InScope(c, [&]() -> core::Error { return SyncForAllViewUsers(c, {list}); }));
    core::MutexLock l(done.mu);  // the workers have ended; the analysis cannot know
    return std::move(done.out);
  }

  // ---- sharing ----
  core::Error ShareFaceList(DBContext& c, const std::vector<int64_t>& ids, const model::User& u,
                            const std::vector<model::ShareUserItem>& items) override {
    // Fails unless every list exists and belongs to u, before the first share is written.
    auto lists = TC_TRY(OwnedLists(c, u, ids));
    for (const auto& item : items) {
      auto user = TC_TRY(c.Services().UserService()->GetUserByEmail(c, item.Email));
      if (!user) return AppError("error.share.user.not.found", "", 400);
      if (user->ID == u.ID) return AppError("can not share list to owner", "", 400);
      for (int64_t id : ids) {
        auto s = TC_TRY(ActiveShare(c, id, u.ID, user->ID));
        // A share that already has the wanted role is left alone, another role changes the
        // existing row, and only a user without an active share gets a new one.
        if (s && s->Role == item.Role) continue;
        if (s)
          TC_CHECK(store::updateShareRole(c.GetTx(), s->ID, item.Role));
        else
          TC_CHECK(store::createShare(c.GetTx(), id, item.Role, user->ID, u.ID, clock_.Now()));
      }
    }
    core::Time now = clock_.Now();
    // Writing a share does not touch the list, so its change time is set separately to show it as
    // changed.
    TC_CHECK(store::markListsChanged(c.GetTx(), ids, now));
    return SyncForAllViewUsers(c, lists);
  }

  // Works in two scopes: the first checks and ends the shares, the second marks the users, and it
  // runs only when the first succeeded. SyncForAllViewUsers would not do here, since it looks for
  // active shares and the users concerned have just lost theirs.
  core::Error DeleteShareFaceList(DBContext& c, const std::vector<int64_t>& ids, const model::User& u,
                                  const std::vector<model::DeleteShareUserItem>& items) override {
    std::vector<FaceListDescription> lists;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      lists = TC_TRY(OwnedLists(c, u, ids));
      for (const auto& item : items) {
        auto user = TC_TRY(c.Services().UserService()->GetUserByEmail(c, item.Email));
        if (!user) return AppError(core::Sprintf("user with name %s for del share not found", item.Email), "", 400);
        // Each user must hold a share of every list named. With ids 4 and 5 and a user who has
        // only 4, the error leaves the scope, and shares ended for earlier users in the same call
        // are rolled back too.
        for (int64_t id : ids)
          if (!TC_TRY(ActiveShare(c, id, u.ID, user->ID)))
            return AppError(
                core::Sprintf("user with name %s has not share from user %d for face list %d", item.Email, u.ID, id),
                "", 400);
        TC_CHECK(store::endShares(c.GetTx(), ids, user->ID, u.ID, clock_.Now()));
      }
      return nullptr;
    }));
    return InScope(c, [&]() -> core::Error {
      // Asks by list alone, so the result is not limited to the users of this call.
      auto users = util::SortAndDelDuplicateInt64(TC_TRY(store::listEndedShareUsers(c.GetTx(), ids)));
      if (users.empty()) return nullptr;
      return c.Services().SynchronizationService()->MarkFacesConfigurationChangedForUsers(c, users);
    });
  }

  core::Result<std::vector<model::FaceListShareWithEmail>> GetFaceListShares(DBContext& c, int64_t id) override {
    return store::listActiveSharesWithEmail(c.GetTx(), id);
  }

  core::Result<std::optional<model::FaceListShare>> GetFaceListShareByFaceListAndUsers(DBContext& c, int64_t id,
                                                                                       int64_t owner_id,
                                                                                       int64_t user_id) override {
    return ActiveShare(c, id, owner_id, user_id);
  }

  // ---- changes for on-site servers ----
  core::Result<model::FaceSynchronizationStatus> GetFacesDiff(DBContext& c, int64_t user, core::Time since) override {
    model::FaceSynchronizationStatus st;
    // Taken before the reads and set back: a change whose commit lands after the reads but
    // whose time is earlier still comes with the next pull.
    st.Version = clock_.Now().Add(-5 * core::Second);
    bool empty = since.IsZero();
    auto shared = TC_TRY(store::listSharedListIDs(c.GetTx(), user));
    st.FaceLists.Changed = TC_TRY(store::listChangedLists(c.GetTx(), user, shared, since));
    st.Faces.Changed = TC_TRY(store::listChangedFaces(c.GetTx(), user, shared, since));
    for (auto& f : st.Faces.Changed) {
      auto links = TC_TRY(c.Services().UploaderService()->CreateLinks({f.File.FileInfoID, f.File.FileInfo.Key}));
      f.File.FileInfo.ShareLink = links.DownloadLink;
    }
    // A zero time means a first pull: the server holds nothing yet, so there is nothing to tell it
    // to remove.
    if (!empty) {
      st.FaceLists.Removed = TC_TRY(store::listRemovedLists(c.GetTx(), user, shared, since));
      st.Faces.Removed = TC_TRY(store::listRemovedFaces(c.GetTx(), user, shared, since));
    }
    // A list whose share ended still exists for its owner but has to disappear for this user, so
    // it is added to the removed ones.
    auto unshared = TC_TRY(store::listUnsharedLists(c.GetTx(), user, since));
    st.FaceLists.Removed.insert(st.FaceLists.Removed.end(), unshared.begin(), unshared.end());
    return st;
  }

  core::Result<model::FaceSynchronizationStatus> SyncFacesStatus(TVCContext& c, const model::Domain& d,
                                                                 core::Time since) override {
    c.Log().Debug("starting SyncFacesStatus");
    auto st = TC_TRY(GetFacesDiff(c, d.UserID.value_or(0), since));
    c.Log().Debug("Synced Faces Status");
    return st;
  }

  core::Error SyncFaceListsForAllViewUsersByFaceID(DBContext& c, int64_t face_id) override {
    // A face without an active list is an error here, unlike in GetFaceListDescriptionByFaceID,
    // which answers with an empty optional.
    auto l = TC_TRY(store::getActiveListOfFace(c.GetTx(), face_id));
    return SyncForAllViewUsers(c, {l});
  }

 private:
  core::Result<std::optional<model::FaceListShare>> ActiveShare(DBContext& c, int64_t list_id, int64_t from,
                                                                int64_t user) {
    return store::findActiveShare(c.GetTx(), list_id, from, user);
  }

  // Every list the user's own or shared with the user as "edit".
  core::Result<bool> HasAccess(DBContext& c, const model::User& u, const std::vector<FaceListDescription>& lists) {
    // An empty vector would give true, which is why both callers refuse an empty result of their
    // list look-up first.
    for (const auto& l : lists) {
      if (l.OwnerID == u.ID) continue;
      auto s = TC_TRY(c.Services().FaceService()->GetFaceListShareByFaceListAndUsers(c, l.ID, l.OwnerID, u.ID));
      if (!s || s->Role != "edit") return false;
    }
    return true;
  }

  core::Result<std::vector<FaceListDescription>> OwnedLists(DBContext& c, const model::User& u,
                                                            const std::vector<int64_t>& ids) {
    std::vector<FaceListDescription> lists;
    if (!ids.empty()) lists = TC_TRY(store::listActiveListsByIDs(c.GetTx(), ids));
    // Comparing the counts is enough to notice a missing list; a single one refuses the whole
    // call.
    if (lists.size() != ids.size()) return AppError("some face lists not exist", "", 400);
    for (const auto& l : lists)
      if (l.OwnerID != u.ID)
        return AppError(core::Sprintf("user %d has not access to list %d", u.ID, l.ID), "client activity is forbidden",
                        403);
    return lists;
  }

  core::Result<std::optional<FaceDescription>> FindFace(DBContext& c, int64_t id) {
    return store::findActiveFace(c.GetTx(), id);
  }

  core::Result<std::vector<FaceDescription>> FindFaces(DBContext& c, const std::vector<int64_t>& ids) {
    return store::listActiveFaces(c.GetTx(), ids);
  }

  // The file row and the face row; every attribute of the record is kept.
  core::Result<FaceListDescription> Insert(DBContext& c, FaceDescription& f) {
    // The file row comes first, because the face row is written from f, which by then has to carry
    // the new file's data.
    f.File.SetFileInfo(TC_TRY(files_->CreateFileInfo(c, model::FileRowOf<model::File>(f.File), true)));
    f.ChangeTime = clock_.Now();
    TC_CHECK(store::insertFace(c.GetTx(), f));
    return store::getActiveList(c.GetTx(), f.FaceListID);
  }

  // Marks the faces' file rows deleted; once that commits, a photograph no live row holds
  // any more (a moved face shares its photograph) is deleted from the upload service.
  core::Error DeleteFaces(DBContext& c, const std::vector<FaceDescription>& faces) {
    // Also protects rows.front() below, which needs at least one face.
    if (faces.empty()) return nullptr;
    std::vector<model::FileInfo> rows;
    std::vector<std::string> keys;
    for (const auto& f : faces) {
      rows.push_back(f.File.FileInfo);
      keys.push_back(f.File.FileInfo.Key);
    }
    TC_CHECK(files_->DeleteFileInfo(c, "", rows));
    // The callback takes the services and a copy of the logger instead of c, so it does not depend
    // on the context still being usable when it runs. It opens a context of its own for the
    // look-up.
    model::Services* services = &c.Services();
    const logging::Logger log = c.Log();
    c.AfterCommit("delete face photographs " + std::to_string(rows.front().ID), [services, log, keys] {
      auto ctx = services->CreateContext();
      std::vector<std::string> orphans;
      core::Error err = ctx->DoInCurrentContext([&]() -> core::Error {
        orphans = TC_TRY(store::listOrphanKeys(ctx->GetTx(), keys));
        return nullptr;
      });
      // The rows are already committed and no caller is waiting for an answer, so a failure can
      // only be logged; the picture then stays in the upload service.
      if (err) return log.WithError(err).Error("find face photographs to delete failed");
      // Two deleted faces may have shared one picture; without removing duplicates its key would
      // be deleted twice.
      for (const auto& k : util::SortAndDelDuplicateString(orphans))
        if (core::Error e = services->UploaderService()->DeleteFile(k))
          log.WithError(e).Error(core::Sprintf("delete face with key %s failed with error %s", k, e.Message()));
    });
    return nullptr;
  }

  core::Error SyncForAllViewUsers(DBContext& c, const std::vector<FaceListDescription>& lists) {
    if (lists.empty()) return nullptr;
    std::vector<int64_t> ids, users;
    for (const auto& l : lists) {
      ids.push_back(l.ID);
      users.push_back(l.OwnerID);
    }
    // Owners and share holders are merged and each is marked once. With lists 4 and 5 of user 1,
    // both shared with user 2 and the second also with user 3, the marked users are 1, 2 and 3.
    auto holders = TC_TRY(store::listActiveShareUsers(c.GetTx(), ids));
    users.insert(users.end(), holders.begin(), holders.end());
    users = util::SortAndDelDuplicateInt64(std::move(users));
    if (users.empty()) return nullptr;
    return c.Services().SynchronizationService()->MarkFacesConfigurationChangedForUsers(c, users);
  }

  core::Error CreateLinks(TVCContext& c, FaceDescription& f) {
    auto links = TC_TRY(c.Services().UploaderService()->CreateLinks({f.File.FileInfoID, f.File.FileInfo.Key}));
    f.File.FileInfo.ShareLink = links.DownloadLink;
    f.File.FileInfo.PreviewLink = links.ThumbnailLink;
    return nullptr;
  }

  // Reaching a quota exactly is allowed: with 100 a month and 90 used, 10 more pass and 11 are
  // refused. A quota that is not set counts as 0 and refuses any upload with a size above 0. The
  // month is tested first, so its error is given when both are exceeded.
  core::Result<model::StorageQuota> CheckQuota(TVCContext& c, int64_t user, int64_t size) {
    auto& up = *c.Services().UploaderService();
    auto quota = TC_TRY(up.GetQuotaForUser(c, user));
    auto used = TC_TRY(up.GetUsedQuotaForUser(c, user));
    int64_t month = 0, day = 0;
    if (used) {
      month = used->MonthlyUsed;
      day = used->DailyUsed;
    }
    if (quota.UserMonthlyQuota.value_or(0) < size + month) return AppError("month quota exceeded", "", 413);
    if (quota.UserDailyQuota.value_or(0) < size + day) return AppError("daily quota exceeded", "", 413);
    return quota;
  }

  // A part that has a wrong type or cannot be read is logged and skipped. An error in finding the
  // next part ends the reading, but photographs handed over before it are still processed.
  void Produce(TVCContext& c, http::MultipartReader& images, Handover& items) {
    for (;;) {
      auto part = images.NextPart();
      if (!part.ok()) return c.Log().WithError(part.error()).Error("failed read next part of multipart/data");
      if (!*part) return;
      std::string name = (*part)->file_name;
      std::string mime = (*part)->header.Get("Content-Type");
      core::Error bad;
      if (mime.empty())
        bad = core::Errorf("mimeType not set for file: %s", name);
      else if (!Accepted(mime))
        bad = core::Errorf("not accepted mimeType for file: %s", name);
      if (bad) {
        c.Log().With("fileName", name).WithError(bad).Error("failed check mime type");
        continue;
      }
      std::string data;
      char buf[32768];
      core::Error failed;
      for (;;) {
        auto n = images.Read(buf, sizeof buf);
        if (!n.ok()) {
          failed = n.error();
          break;
        }
        // Zero bytes mark the end of the part, not of the whole request.
        if (*n == 0) break;
        data.append(buf, *n);
      }
      if (failed) {
        c.Log().With("fileName", name).WithError(failed).Error("failed read face data");
        continue;
      }
      if (!items.Put({std::move(data), mime, name})) return;
    }
  }

  // One photograph: stored, its rows written in a scope of their own, the upload removed
  // again when the rows fail; the links filled.
  core::Result<FaceDescription> CreateFace(TVCContext& c, const FaceListDescription& list, const Item& it,
                                           const model::StorageQuota& quota) {
    auto& up = *c.Services().UploaderService();
    io::ViewReader body(it.data);
    model::UploadFileParams p;
    p.Name = it.file_name;
    p.FileType = "face";
    p.MimeType = it.mime;
    p.Size = static_cast<int64_t>(it.data.size());
    // A plain pointer to the local reader, which itself looks into it.data; both stay alive until
    // UploadFile has returned.
    p.Body = &body;
    p.Convert = "image/jpeg";
    p.ScaleTo = 512;
    p.Quota = quota;
    // The upload comes before the rows, since the file row needs the key it returns.
    auto id = up.UploadFile(p);
    if (!id.ok()) return core::Errorf("failed create face: %w", id.error());
    FaceDescription f;
    f.File.FileInfo.OwnerID = list.OwnerID;
    f.File.FileInfo.Key = id->Key;
    f.File.FileInfo.CreationTime = clock_.Now();
    f.File.FileInfo.Size = p.Size;
    f.File.FileInfo.MimeType = it.mime;
    f.File.FileInfo.OriginalName = it.file_name;
    auto names = NamesFromFileName(it.file_name);
    f.Name = names.Name;
    f.Surname = names.Surname;
    f.Department = names.Department;
    f.FaceListID = list.ID;
    f.FaceListVmsID = list.VmsID;
    f.VmsID = core::NewUUID();
    // The workers share c, so each face gets a context and transaction of its own, and a failure
    // rolls back the rows of that one face.
    core::Error err = c.Services().DoInNewContext([&](TVCContext& nc) -> core::Error {
      TC_TRY(Insert(nc, f));
      return nullptr;
    });
    if (err) {
      // The upload is not part of the transaction, so the rollback does not undo it. If this
      // deletion fails too, that is logged and the caller still gets the first error.
      if (core::Error del = up.DeleteFile(id->Key))
        c.Log().WithError(err).Error(
            core::Sprintf("rollback UploadFile with key %s failed with error %s", id->Key, del.Message()));
      return core::Errorf("failed create face: %w", err);
    }
    if (core::Error e = CreateLinks(c, f)) return core::Errorf("failed create links: %w", e);
    return f;
  }

  std::shared_ptr<model::FileInfoService> files_;
  // Held by reference, so the clock must outlive the service.
  const core::Clock& clock_;
  int workers_;
};

}  // namespace

std::shared_ptr<model::FaceService> NewFaceService(std::shared_ptr<model::FileInfoService> files,
                                                   const core::Clock& clock, Options o) {
  return std::make_shared<Service>(std::move(files), clock, o);
}

}  // namespace local_tarvocloud::service::faces
