// A class the Java image tests look for: found only when the received jar is
// on the JVM's class path.
public class ImageProbe {
    public static String name() {
        return "image probe";
    }
}
