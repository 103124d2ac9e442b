#include "plugin_loader.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host_log.h"
#include "log.h"
#include "plugin_calls.h"
#include "plugin_host.h"

namespace addons::bluetoothd {

namespace {

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The "*.so" files of the directory, in name order; false (with errno) if it cannot be read. A
// read that fails part-way (EOVERFLOW from a 32-bit readdir, EIO) is a failure too, not the end
// of the directory.
bool list_plugins(const std::string& directory, std::vector<std::string>* files) {
    DIR* dir = opendir(directory.c_str());
    if (!dir) return false;
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) break;
        std::string name = entry->d_name;
        if (ends_with(name, ".so") && name != ".so") names.push_back(name);
    }
    const int read_error = errno;
    closedir(dir);
    if (read_error != 0) {
        errno = read_error;
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) files->push_back(directory + "/" + name);
    return true;
}

const void* image_of(const void* address) {
    Dl_info info;
    if (!address || !dladdr(address, &info)) return nullptr;
    return info.dli_fbase;
}

}  // namespace

PluginLoader::~PluginLoader() {
    unload_all();
}

bool PluginLoader::name_taken(const char* name, const std::vector<Plugin>& loaded) const {
    auto same = [&](const Plugin& p) { return std::strcmp(p.desc->name, name) == 0; };
    return std::any_of(plugins_.begin(), plugins_.end(), same) ||
           std::any_of(loaded.begin(), loaded.end(), same);
}

bool PluginLoader::open(const std::string& file, std::vector<Plugin>* loaded) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        log_line("plugin %s: cannot load: %s", file.c_str(), why ? why : "unknown error");
        return false;
    }
    keep_every_android_log_line();
    auto* desc = static_cast<bluetooth_plugin_desc*>(dlsym(handle, "bluetooth_plugin_desc"));
    std::string why;
    if (!desc) {
        why = "no bluetooth_plugin_desc";
    } else if (!desc->name) {
        why = "no name";
    } else if (!desc->init) {
        why = "no init function";
    } else if (!desc->version || std::strcmp(desc->version, kDaemonVersion) != 0) {
        why = std::string("version \"") + (desc->version ? desc->version : "(null)") +
              "\" is not \"" + kDaemonVersion + "\"";
    } else if (name_taken(desc->name, *loaded)) {
        why = std::string("a plug-in named ") + desc->name + " is already loaded";
    }
    if (!why.empty()) {
        log_line("plugin %s refused: %s", file.c_str(), why.c_str());
        dlclose(handle);
        return false;
    }
    log_line("plugin %s loaded from %s", desc->name, file.c_str());
    loaded->push_back(Plugin{file, handle, desc, image_of(desc), false});
    return true;
}

bool PluginLoader::load(const std::vector<std::string>& directories, bool* unreadable) {
    bool all_well = true;
    if (unreadable) *unreadable = false;
    std::vector<Plugin> loaded;
    for (const auto& directory : directories) {
        std::vector<std::string> files;
        if (!list_plugins(directory, &files)) {
            log_line("plugin directory %s: cannot read: %s", directory.c_str(),
                     std::strerror(errno));
            if (unreadable) *unreadable = true;
            all_well = false;
            continue;
        }
        for (const auto& file : files) all_well = open(file, &loaded) && all_well;
    }
    std::stable_sort(loaded.begin(), loaded.end(), [](const Plugin& a, const Plugin& b) {
        return a.desc->priority > b.desc->priority;
    });
    for (auto& plugin : loaded) {
        int result = 0;
        {
            IntoPlugin entry;
            result = plugin.desc->init();
        }
        if (result < 0) {
            log_line("plugin %s init failed: %d", plugin.desc->name, result);
            drop(plugin);
            all_well = false;
            continue;
        }
        log_line("plugin %s initialised", plugin.desc->name);
        plugins_.push_back(plugin);
    }
    return all_well;
}

void PluginLoader::drop(Plugin& plugin) {
    // A failed init may have left drivers, interfaces or watches behind; their code is about to
    // be unmapped.
    auto owned = [&](const void* address) {
        return plugin.base != nullptr && image_of(address) == plugin.base;
    };
    for (btd_adapter_driver* driver :
         host_.drivers().select([&](const btd_adapter_driver* d) { return owned(d); })) {
        host_.unregister_driver(driver);
    }
    host_.plugin_bus().remove_owned(owned);
    log_line("plugin %s dropped", plugin.desc->name);
    dlclose(plugin.handle);
    plugin.handle = nullptr;
}

void PluginLoader::exit_all() {
    for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
        if (it->exited) continue;
        it->exited = true;
        log_line("plugin %s exit", it->desc->name);
        if (it->desc->exit) {
            IntoPlugin entry;
            it->desc->exit();
        }
    }
}

void PluginLoader::unload_all() {
    while (!plugins_.empty()) {
        Plugin plugin = plugins_.back();
        plugins_.pop_back();
        if (plugin.handle) dlclose(plugin.handle);
    }
}

std::vector<std::string> PluginLoader::names() const {
    std::vector<std::string> names;
    for (const auto& plugin : plugins_) names.push_back(plugin.desc->name);
    return names;
}

}  // namespace addons::bluetoothd
