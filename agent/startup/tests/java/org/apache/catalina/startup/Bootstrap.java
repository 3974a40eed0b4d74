package org.apache.catalina.startup;

/** A child process named like an application server's launcher; it only waits. */
public final class Bootstrap {
  private Bootstrap() {
  }

  public static void main(String[] args) throws InterruptedException {
    Thread.sleep(30000);
  }
}
