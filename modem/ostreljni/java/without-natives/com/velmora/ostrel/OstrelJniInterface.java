package com.velmora.ostrel;

/**
 * A class of the interface's name that declares neither native: what an application built
 * against some other version of the interface might ship. libostreljni finds it but cannot
 * register its natives on it, so it refuses to load.
 */
public final class OstrelJniInterface {
    public static void load(String libraryPath) {
        System.load(libraryPath);
    }
}
