package com.velmora.ostrel;

/**
 * Loads libostreljni with an OstrelJniInterface on the class path that declares neither native:
 * the registration is refused, so JNI_OnLoad fails and the VM reports an UnsatisfiedLinkError.
 *
 * <p>Usage: LoadWithoutNatives LIBRARY. Exit status 0 when the load was refused.
 */
public final class LoadWithoutNatives {
    public static void main(String[] args) {
        try {
            Class.forName("com.velmora.ostrel.OstrelJniInterface");
        } catch (ClassNotFoundException missing) {
            System.out.println("FAIL OstrelJniInterface is not on the class path");
            System.exit(1);
        }
        try {
            OstrelJniInterface.load(args[0]);
        } catch (UnsatisfiedLinkError refused) {
            System.out.println("ok   load refused: " + refused.getMessage());
            System.exit(0);
        }
        System.out.println("FAIL the library loaded although its natives could not be registered");
        System.exit(1);
    }
}
