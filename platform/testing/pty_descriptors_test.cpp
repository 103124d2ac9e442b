/*
 * Opens a real pty pair and checks that the count follows each descriptor as it is opened and
 * closed.
 */
#include "pty_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "unique_fd.h"

namespace addons::testing {
namespace {

TEST(PtyDescriptors, CountsMastersAndSlavesUntilTheyAreClosed) {
    // Compared against a starting count, since the process may already hold ptys.
    const int before = pty_descriptors();
    unique_fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);
    unique_fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave);
    // An ordinary device, open during the next check, shows that other descriptors are not
    // counted.
    unique_fd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(pty_descriptors(), before + 2);

    // The master gone, the slave's node goes too; the slave still counts.
    master.reset();
    EXPECT_EQ(pty_descriptors(), before + 1);
    slave.reset();
    EXPECT_EQ(pty_descriptors(), before);
}

}  // namespace
}  // namespace addons::testing
