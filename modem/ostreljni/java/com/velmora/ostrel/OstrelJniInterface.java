package com.velmora.ostrel;

/**
 * The modem log controls of libostreljni.
 *
 * <p>The library registers both natives on this class when it is loaded, so load it through
 * {@link #load} (or System.loadLibrary("ostreljni") from this class's loader) before calling
 * them. Both run one AT command on the modem's "/dev/ttyUSB2" channel and may be called from
 * any thread; each blocks until the modem has answered.
 */
public final class OstrelJniInterface {
    /** Loads the library from its full path, from this class's loader. */
    public static void load(String libraryPath) {
        System.load(libraryPath);
    }

    /** Tells the modem to save its logs now ("AT^LOGSAVE"); true when the modem answered OK. */
    public native boolean saveLogNow();

    /**
     * Sends {@code command} to the modem as the complete AT command line, unchanged; true when
     * the modem answered OK. A null command sends nothing and gives false.
     */
    public native boolean setWaterlineAndTime(String command);
}
