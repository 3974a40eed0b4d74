// A JSP class: no line calls at all.
public class Page extends org.apache.jasper.runtime.HttpJspBase {
    int calls(int n) {
        for (int i = 0; i < n; i++) n += Integer.bitCount(i);
        return n;
    }
}
