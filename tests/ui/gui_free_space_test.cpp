// The download folder's free space is measured off the GUI thread: a drive
// that does not answer (an offline network share) never holds up the window,
// and only the newest request's answer is shown.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "ui/desktop_services.h"
#include "ui/disk_space.h"
#include "ui/main_window.h"

namespace velmora {
namespace {

constexpr std::int64_t GIB = 1024LL * 1024 * 1024;

// A desktop whose drives answer only when the test releases a query (by the
// order it was asked in), with the free space set at that moment. It also
// sees each query's thread end: the thread posts its answer to the window
// before it ends, so from then on the answer waits in the window's event queue.
class HeldDrives : public DesktopServices {
 public:
  ~HeldDrives() override {
    // The queries run on threads of their own: let every one end before
    // this object goes.
    std::unique_lock lock(mutex_);
    all_released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return ended_.size() == asked_.size(); });
  }

  bool notification_area_available() const override { return false; }
  void power_off() override {}
  void open_link(const QUrl&) override {}
  void quit() override {}

  std::optional<DiskSpaceInfo> free_space(const QString& path) override {
    std::unique_lock lock(mutex_);
    const std::size_t ticket = asked_.size();
    asked_.push_back(path);
    // Destroyed when the query's thread ends, after it delivered the answer.
    thread_local std::optional<ThreadEnd> thread_end;
    thread_end.emplace(this, ticket);
    changed_.wait(lock, [&] { return all_released_ || released_.count(ticket) > 0; });
    const DiskSpaceInfo info{path, 100 * GIB, free_[path]};
    answered_.insert(ticket);
    changed_.notify_all();
    return info;
  }

  // Lets query number `ticket` answer with `free_bytes` for its folder.
  void release(std::size_t ticket, const QString& path, std::int64_t free_bytes) {
    std::unique_lock lock(mutex_);
    free_[path] = free_bytes;
    released_.insert(ticket);
    changed_.notify_all();
    changed_.wait(lock, [&] { return answered_.count(ticket) > 0; });
  }
  std::vector<QString> asked() const {
    std::lock_guard guard(mutex_);
    return asked_;
  }
  // Whether the threads of these queries have ended.
  bool ended(const std::set<std::size_t>& tickets) const {
    std::lock_guard guard(mutex_);
    return std::includes(ended_.begin(), ended_.end(), tickets.begin(), tickets.end());
  }

 private:
  struct ThreadEnd {
    ThreadEnd(HeldDrives* drives_, std::size_t ticket_) : drives(drives_), ticket(ticket_) {}
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;
    HeldDrives* drives;
    std::size_t ticket;
    ~ThreadEnd() {
      std::lock_guard guard(drives->mutex_);
      drives->ended_.insert(ticket);
      drives->changed_.notify_all();
    }
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<QString> asked_;
  std::set<std::size_t> released_;
  std::map<QString, std::int64_t> free_;
  std::set<std::size_t> answered_;
  std::set<std::size_t> ended_;
  bool all_released_ = false;
};

Settings in_folder(const QString& folder) {
  Settings settings;
  settings.language = QStringLiteral("en");
  settings.download_directory = folder;
  return settings;
}

TEST(FreeSpace, TheWindowShowsAndStaysResponsiveWhileTheDriveDoesNotAnswer) {
  HeldDrives drives;
  DownloadMainWindow window(nullptr, nullptr, {}, &drives);
  const QString folder = QStringLiteral("/mnt/offline-share/Medien");
  window.apply_preferences(in_folder(folder));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return drives.asked().size() == 2 && ticks >= 3; }, 30000));
  // One query for the first folder, one for the preference change, and no
  // more for the language or the second indicator.
  QTest::qWait(100);
  EXPECT_EQ(drives.asked().size(), 2u);
  EXPECT_EQ(drives.asked().back(), folder);

  drives.release(1, folder, 25 * GIB);
  const QString shown = QStringLiteral("Free space: 25.0 GB (25% free)");
  DownloadForm* form = window.download_form();
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->disk_space()->label()->text() == shown; }, 30000));
  EXPECT_EQ(form->compact_disk_space()->label()->text(), shown);
}

TEST(FreeSpace, ALateAnswerOfAnEarlierRequestDoesNotOverwriteTheNewest) {
  HeldDrives drives;
  DownloadMainWindow window(nullptr, nullptr, {}, &drives);
  const QString first = QStringLiteral("/mnt/share-a");
  const QString second = QStringLiteral("/mnt/share-b");
  // The user picks a folder, another one, then the first again. Each query
  // runs on its own thread: waiting for it to arrive keeps the tickets in the
  // order the folders were picked.
  ASSERT_TRUE(QTest::qWaitFor([&] { return drives.asked().size() == 1; }, 30000));
  for (const QString& folder : {first, second, first}) {
    const std::size_t before = drives.asked().size();
    window.apply_preferences(in_folder(folder));
    ASSERT_TRUE(QTest::qWaitFor([&] { return drives.asked().size() == before + 1; }, 30000));
  }

  QLabel* label = window.download_form()->disk_space()->label();
  drives.release(3, first, 50 * GIB);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return label->text() == QStringLiteral("Free space: 50.0 GB (50% free)"); }, 30000));

  // The first request for the same folder answers last, with other figures.
  drives.release(1, first, 10 * GIB);
  drives.release(2, second, 90 * GIB);
  // Their threads have posted the answers once they end; the event loop then
  // hands them to the window, which must keep the newest request's figures.
  ASSERT_TRUE(QTest::qWaitFor([&] { return drives.ended({1, 2}); }, 30000)) << "the late answers never came";
  QCoreApplication::processEvents();
  EXPECT_EQ(label->text(), QStringLiteral("Free space: 50.0 GB (50% free)"));
}

}  // namespace
}  // namespace velmora
