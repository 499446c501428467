// Edit sessions over the real service client and transfers, against the
// stand-in; the desktop is the fake, with editors that stay open until the
// test closes them.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "localedit/edit_sessions.h"
#include "platform/local_edit_env_fake.h"
#include "service/transfer_api_client.h"
#include "storage/schema_manager.h"
#include "support/standin_fixture.h"
#include "support/wait_until.h"
#include "transfer/file_download_task.h"

namespace Norvi {
namespace {

using test::StandinTest;

class EditSessionsStandinTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    SchemaManager().Prepare(Local("norvi.db"));
    ASSERT_TRUE(store.Open(Local("norvi.db")));
    boost::filesystem::create_directory(Local("edit"));
    sessions = LocalEditSessions::Create(
        LocalEditDeps{env, &store, MakeEditService(service_), MakeTransferFactory(service_)},
        Utf8ToUtf16(Local("edit")));
  }

  LocalEditStore store;
  std::shared_ptr<FakeLocalEditEnv> env = std::make_shared<FakeLocalEditEnv>();
  std::shared_ptr<LocalEditSessions> sessions;
};

// Every editor open blocks a pool thread for as long as the user edits;
// downloads, uploads and their service calls still get through.
TEST_F(EditSessionsStandinTest, ManyOpenEditorsAndTheirSavesDoNotHang) {
  constexpr int kEditors = 80;
  const auto seeded =
      standin_->Seed(1, "[{\"name\":\"f{n}.txt\",\"content\":\"original\",\"count\":" + std::to_string(kEditors) + "}]");
  ASSERT_EQ(seeded.as_array().size(), static_cast<size_t>(kEditors));
  for (int i = 0; i < kEditors; ++i) {
    FakeLocalEditEnv::LaunchPlan blocking;
    blocking.blocking = true;
    env->PlanLaunch(blocking);
  }
  std::vector<pplx::task<void>> runs;
  for (const auto& e : seeded.as_array()) runs.push_back(sessions->Open(FileKey{u"personal", e.at("id").as_number().to_int64(), 1, 0}));
  ASSERT_TRUE(test::WaitUntil([&] { return env->LaunchedPid(kEditors - 1) != 0; }));

  std::vector<std::u16string> ids;
  for (const auto& r : sessions->History()) ids.push_back(r.id);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kEditors));
  std::vector<pplx::task<void>> saves;
  for (const auto& id : ids) {
    const auto copy = boost::filesystem::path(Local("edit")) / Utf16ToUtf8(id);
    for (const auto& f : boost::filesystem::directory_iterator(copy)) std::ofstream(f.path().string()) << "edited " << Utf16ToUtf8(id);
    saves.push_back(sessions->Save(id, true));
  }
  for (auto& s : saves) s.wait();
  for (const auto& id : ids) EXPECT_EQ(sessions->Find(id)->step, LocalEditStep::COMPLETED) << Utf16ToUtf8(id);
  for (const auto& e : seeded.as_array()) EXPECT_EQ(Content(e.at("id").as_number().to_int64()).rfind("edited ", 0), 0u);

  for (int i = 0; i < kEditors; ++i) env->Release(env->LaunchedPid(i));
  for (auto& r : runs) r.wait();
}

// A file announced larger than the server sends, from a server that answers
// every range with the whole file: the copy's download gives up, and the
// session keeps the error instead of downloading for good.
TEST_F(EditSessionsStandinTest, DownloadThatNeverReachesItsSizeEnds) {
  const auto seeded = standin_->Seed(1, R"([{"name":"g.txt","size":30000}])");
  const int64_t fileId = seeded.at(0).at("id").as_number().to_int64();
  DownloadCheckRequest request;
  request.fileId = fileId;
  request.type = u"personal";
  request.permission = u"Download";
  const DownloadCheckResult real = TransferApiClient(service_).DownloadCheck(request).get();
  const web::uri url(Utf16ToUtf8(real.url));
  Fault(R"({"path":"/download/check","envelope":{"statusCode":"OK","data":{"name":"g.txt","size":50000,"md5":")" +
        Utf16ToUtf8(real.md5) + R"(","url":"http://127.0.0.1)" + url.path() + "?" + url.query() + R"("}}})");
  // Bounded, so that a download that takes the whole file again as progress
  // ends too (once ranges are honoured, with 416).
  Fault(R"({"path":"/content/*","ignoreRange":true,"times":20})");
  Control("POST", "/__standin/log/clear");

  sessions->Open(FileKey{u"personal", fileId, 1, 0}).wait();
  const auto history = sessions->History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].step, LocalEditStep::DOWNLOADING);
  EXPECT_EQ(history[0].error, u"$HttpError");
  EXPECT_EQ(Log("/content/*").size(), 1u + kFruitlessContentRequests);
  EXPECT_TRUE(env->Calls().empty());
}

}  // namespace
}  // namespace Norvi
