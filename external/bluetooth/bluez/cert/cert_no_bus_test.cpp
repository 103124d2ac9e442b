// The plug-in's start where no system bus can be reached, and the descriptor the daemon reads.
// The plug-in is loaded into this process, which exports the daemon's interface (the stand-in's
// host is linked in but never started, so nothing holds a bus connection).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "btd_plugin.h"
#include "log_capture.h"

namespace {

class LoadedPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cert-test-bus", 1);
        plugin_ = dlopen(CERT_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin_, nullptr) << dlerror();
        desc_ = static_cast<bluetooth_plugin_desc*>(dlsym(plugin_, "bluetooth_plugin_desc"));
        ASSERT_NE(desc_, nullptr);
    }
    void TearDown() override {
        if (plugin_) dlclose(plugin_);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    void* plugin_ = nullptr;
    bluetooth_plugin_desc* desc_ = nullptr;
};

TEST_F(LoadedPlugin, DescriptorNamesTheCertPlugin) {
    EXPECT_STREQ(desc_->name, "cert");
    EXPECT_STREQ(desc_->version, "orvelle-1.2.3.10");
    EXPECT_EQ(desc_->priority, 0);
    ASSERT_NE(desc_->first, nullptr);
    ASSERT_NE(desc_->second, nullptr);
    EXPECT_STREQ(desc_->first->name, "cert");
    EXPECT_EQ(desc_->first->flags, 1u);
    EXPECT_STREQ(desc_->second->name, "cert");
    EXPECT_EQ(desc_->second->flags, 0u);
    auto* driver = static_cast<btd_adapter_driver*>(dlsym(plugin_, "cert_server_driver"));
    ASSERT_NE(driver, nullptr);
    EXPECT_STREQ(driver->name, "gatt-cert-server");
}

TEST_F(LoadedPlugin, InitWithoutABusReturnsMinusFiveAndRegistersNothing) {
    addons::testing::LogCapture log;
    auto server_init = reinterpret_cast<int (*)()>(dlsym(plugin_, "cert_server_init"));
    ASSERT_NE(server_init, nullptr);
    EXPECT_EQ(server_init(), -5);
    // Through the descriptor, with the attribute server on.
    ASSERT_TRUE(main_opts.attrib_server);
    EXPECT_EQ(desc_->init(), -5);
    // Neither the registration's line nor its failure's.
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

}  // namespace
