// The Linux provider through the layer: what it answers for volumes it cannot
// snapshot, and that its snapshot root lives exactly as long as the object.
#include <gtest/gtest.h>

#include "utils/fs/snapshot_roots.hpp"
#include "utils/vss/vss.hpp"
#include "utils/vss/vss_testing_log.hpp"

namespace ridover::vss {
namespace {

TEST(LinuxProvider, UsesThe2003TablesAndRefusesAMissingVolume) {
  LogCapture logs;
  auto c = Initialize();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(&(*c)->Layout(), &kLayout2003);
  Result<GUID> id = (*c)->Discovery("/no/such/volume/");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(),
            "Could not check if volume /no/such/volume/ is supported: pwszVolumeName does not correspond to an existing "
            "volume or remote file share.");
  EXPECT_FALSE((*c)->Terminate());
}

TEST(LinuxProvider, SnapshotRootLastsUntilRelease) {
  LogCapture logs;
  auto c = Initialize();
  ASSERT_TRUE(c);
  Result<GUID> id = (*c)->Discovery("/");
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_FALSE((*c)->PreBackup(kInfinite));
  Result<VSS_SNAPSHOT_PROP> props = (*c)->GetProps(*id);
  ASSERT_TRUE(props);
  const std::string root = GetPrefix(*props);
  EXPECT_EQ(root.rfind("/proc/self/fd/", 0), 0u) << root;
  EXPECT_TRUE(fs::UnderSnapshotRoot(root + "/etc"));
  // A second snapshot on the same object is out of sequence.
  Result<GUID> again = (*c)->StartSnapshotSet();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().rfind("Could not start snapshot set: The backup components object", 0), 0u);
  ASSERT_FALSE((*c)->CloseBackup(*props, kInfinite));
  EXPECT_EQ(props->M_pwszSnapshotDeviceObject, nullptr);
  EXPECT_TRUE(fs::UnderSnapshotRoot(root + "/etc"));
  ASSERT_FALSE((*c)->Terminate());
  EXPECT_FALSE(fs::UnderSnapshotRoot(root + "/etc"));
}

}  // namespace
}  // namespace ridover::vss
