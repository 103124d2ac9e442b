package com.velmora.ostrel;

/**
 * Calls the natives of a loaded libostreljni and checks what they return; the modem's side (what
 * reached it) is checked by the native test that runs this program.
 *
 * <p>Usage: OstrelJniInterfaceCheck LIBRARY SCENARIO [COMMAND]. Exit status 0 when every check
 * held, 1 otherwise, with one line per check on standard output.
 */
public final class OstrelJniInterfaceCheck {
    private static int failures = 0;

    private static void expect(String what, boolean actual, boolean wanted) {
        boolean held = actual == wanted;
        if (!held) failures++;
        System.out.println((held ? "ok   " : "FAIL ") + what + ": " + actual
                + (held ? "" : " (wanted " + wanted + ")"));
    }

    public static void main(String[] args) {
        if (args.length < 2) {
            System.err.println("usage: OstrelJniInterfaceCheck LIBRARY SCENARIO [COMMAND]");
            System.exit(2);
        }
        OstrelJniInterface.load(args[0]);
        OstrelJniInterface modem = new OstrelJniInterface();
        String command = args.length > 2 ? args[2] : null;
        switch (args[1]) {
        case "save-log":
            expect("saveLogNow", modem.saveLogNow(), true);
            break;
        case "save-log-and-waterline":
            expect("saveLogNow", modem.saveLogNow(), true);
            expect("setWaterlineAndTime(" + command + ")", modem.setWaterlineAndTime(command), true);
            break;
        case "waterline":
            expect("setWaterlineAndTime(" + command + ")", modem.setWaterlineAndTime(command), true);
            break;
        case "waterline-refused":
            expect("setWaterlineAndTime(" + command + ")", modem.setWaterlineAndTime(command), false);
            break;
        case "no-device":
            expect("saveLogNow", modem.saveLogNow(), false);
            expect("setWaterlineAndTime(" + command + ")", modem.setWaterlineAndTime(command), false);
            break;
        case "null-command":
            expect("setWaterlineAndTime(null)", modem.setWaterlineAndTime(null), false);
            break;
        default:
            System.err.println("unknown scenario " + args[1]);
            System.exit(2);
        }
        System.exit(failures == 0 ? 0 : 1);
    }
}
