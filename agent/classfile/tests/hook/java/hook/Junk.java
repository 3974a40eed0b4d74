package hook;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
/** Defines classes from bytes that are no class: the JVM must refuse them as it would without the agent. */
public class Junk extends ClassLoader {
  public static void main(String[] args) {
    try {
      new Junk().defineClass("p.Junk", new byte[] {1, 2, 3}, 0, 3);
      System.out.println("defined");
    } catch (ClassFormatError e) {
      System.out.println("ClassFormatError");
    }
    try {
      byte[] truncated = {(byte) 0xCA, (byte) 0xFE, (byte) 0xBA, (byte) 0xBE, 0, 0, 0, 52, 0, 9};
      new Junk().defineClass("p.Cut", truncated, 0, truncated.length);
      System.out.println("defined");
    } catch (ClassFormatError e) {
      System.out.println("ClassFormatError");
    }
    try {
      byte[] condy = condyClass();
      Class<?> c = new Junk().defineClass("p.Condy", condy, 0, condy.length);
      System.out.println("condy " + c.getMethod("value").invoke(null));
    } catch (Exception e) {
      System.out.println("condy failed: " + e);
    }
  }

  /** Class p.Condy (version 55): static Object value() loads a dynamic constant, null. */
  static byte[] condyClass() throws IOException {
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    DataOutputStream out = new DataOutputStream(bytes);
    out.writeInt(0xCAFEBABE);
    out.writeShort(0);
    out.writeShort(55);
    out.writeShort(20);
    utf8(out, "p/Condy"); // 1
    out.writeByte(7); // 2
    out.writeShort(1);
    utf8(out, "java/lang/Object"); // 3
    out.writeByte(7); // 4
    out.writeShort(3);
    utf8(out, "value"); // 5
    utf8(out, "()Ljava/lang/Object;"); // 6
    utf8(out, "Code"); // 7
    utf8(out, "java/lang/invoke/ConstantBootstraps"); // 8
    out.writeByte(7); // 9
    out.writeShort(8);
    utf8(out, "nullConstant"); // 10
    utf8(out, "(Ljava/lang/invoke/MethodHandles$Lookup;Ljava/lang/String;Ljava/lang/Class;)Ljava/lang/Object;"); // 11
    out.writeByte(12); // 12
    out.writeShort(10);
    out.writeShort(11);
    out.writeByte(10); // 13
    out.writeShort(9);
    out.writeShort(12);
    out.writeByte(15); // 14: REF_invokeStatic
    out.writeByte(6);
    out.writeShort(13);
    utf8(out, "nothing"); // 15
    utf8(out, "Ljava/lang/Object;"); // 16
    out.writeByte(12); // 17
    out.writeShort(15);
    out.writeShort(16);
    out.writeByte(17); // 18: CONSTANT_Dynamic
    out.writeShort(0);
    out.writeShort(17);
    utf8(out, "BootstrapMethods"); // 19
    out.writeShort(0x21);
    out.writeShort(2);
    out.writeShort(4);
    out.writeShort(0);
    out.writeShort(0);
    out.writeShort(1);
    out.writeShort(0x9);
    out.writeShort(5);
    out.writeShort(6);
    out.writeShort(1);
    out.writeShort(7);
    out.writeInt(12 + 3);
    out.writeShort(1);
    out.writeShort(0);
    out.writeInt(3);
    out.writeByte(0x12); // ldc #18
    out.writeByte(18);
    out.writeByte(0xB0); // areturn
    out.writeShort(0);
    out.writeShort(0);
    out.writeShort(1);
    out.writeShort(19);
    out.writeInt(6);
    out.writeShort(1);
    out.writeShort(14);
    out.writeShort(0);
    out.flush();
    return bytes.toByteArray();
  }

  private static void utf8(DataOutputStream out, String text) throws IOException {
    out.writeByte(1);
    out.writeUTF(text);
  }
}
