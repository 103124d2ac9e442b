package com.velmora.ostrel;

/**
 * Loads libostreljni with a class path that lacks OstrelJniInterface: the library must refuse to
 * load (its JNI_OnLoad fails), which the VM reports as an UnsatisfiedLinkError.
 *
 * <p>Usage: LoadWithoutInterface LIBRARY. Exit status 0 when the load was refused.
 */
public final class LoadWithoutInterface {
    public static void main(String[] args) {
        try {
            Class.forName("com.velmora.ostrel.OstrelJniInterface");
            System.out.println("FAIL OstrelJniInterface is on the class path");
            System.exit(1);
        } catch (ClassNotFoundException expected) {
            // The class path is as it should be for this check.
        }
        try {
            System.load(args[0]);
        } catch (UnsatisfiedLinkError refused) {
            System.out.println("ok   load refused: " + refused.getMessage());
            System.exit(0);
        }
        System.out.println("FAIL the library loaded without OstrelJniInterface");
        System.exit(1);
    }
}
