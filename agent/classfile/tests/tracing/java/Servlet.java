// A class that is not a JSP class but has the servlet method's name and
// descriptor, against stand-in servlet types.
public class Servlet {
    public void _jspService(javax.servlet.http.HttpServletRequest request,
                            javax.servlet.http.HttpServletResponse response) {
        for (int i = 0; i < 3; i++) request.toString();
    }

    public void other(javax.servlet.http.HttpServletRequest request) {
        for (int i = 0; i < 3; i++) request.toString();
    }
}
