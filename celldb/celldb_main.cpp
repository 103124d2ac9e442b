// celldb: records, looks up, deletes and lists cells of a cell database file from the shell.
#include <android/log.h>

#include <cstring>
#include <iostream>
#include <vector>

#include "cell_tool.h"

int main(int argc, char** argv) {
    std::vector<const char*> args(argv, argv + argc);
    if (args.size() > 1 && std::strcmp(args[1], "-v") == 0) {
        __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
        args.erase(args.begin() + 1);
    }
    return ravelin::run_cell_tool(static_cast<int>(args.size()), args.data(), std::cout, std::cerr);
}
