// The build writes the stand-in's image, and the tests that boot it fail when
// it is missing instead of skipping: each way the suite loads the image is
// run once with STANDIN_TEST_IMAGE pointing at nothing.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/program_run.h"

namespace {

struct loader_case {
    const char *program;  // test program of the build
    const char *filter;   // tests that need the image, by the road they load it
};

const loader_case k_cases[] = {
    {"kernel_test_irq_objects", "IrqObjects.ConnectRecordsAndDisconnectRemovesTheRoutine"},  // fixture, kernel_call_boot
    {"kernel_test_hal", "HalGuestBuffer.RangesAndPages"},                                     // the file's boot macro
    {"kernel_test_kernel_binding", "KernelBinding.StandinImportTableIsBoundAtBoot"},          // the image file read directly
    {"kernel_test_sync_trace", "SyncTrace.ThresholdFromTheSwitch"},                           // an existence check
    {"kernel_test_sync_threads", "SyncThreads.HandOffThroughKeSemaphoresAndEvents"},          // the sync tests' boot
    {"kernel_test_kernel_data", "KernelData.LaunchDataPage"},                                 // a helper of its own
};

} // namespace

TEST(StandinImage, MissingImageFailsTheTestsThatNeedIt)
{
    const std::string tmp = temp_dir_make("standin_image");
    ASSERT_FALSE(tmp.empty());
    for (const loader_case &c : k_cases) {
        SCOPED_TRACE(c.program);
        std::string out, err;
        const int status = program_run_all({MARLUNE_BINARY_DIR "/tests/" + std::string(c.program),
                                            "--gtest_filter=" + std::string(c.filter)},
                                           {"STANDIN_TEST_IMAGE=" + tmp + "/no-such.xbe"}, &out, &err, 60000);
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out << err;
        EXPECT_NE(WEXITSTATUS(status), 0) << out << err;
        EXPECT_NE(out.find("[  FAILED  ] " + std::string(c.filter)), std::string::npos) << out << err;
        EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
        EXPECT_NE((out + err).find(tmp + "/no-such.xbe"), std::string::npos) << "the failure names the image\n"
                                                                             << out << err;
    }
    temp_dir_remove(tmp);
}
