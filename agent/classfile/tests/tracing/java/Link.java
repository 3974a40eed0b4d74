// Links the named classes (getDeclaredMethods links and so verifies them)
// and prints "linked".
public class Link {
    public static void main(String[] args) throws Exception {
        for (String name : args) Class.forName(name, false, Link.class.getClassLoader()).getDeclaredMethods();
        System.out.println("linked");
    }
}
