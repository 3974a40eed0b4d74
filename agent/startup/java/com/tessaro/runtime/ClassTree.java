package com.tessaro.runtime;

import java.util.HashSet;
import java.util.IdentityHashMap;
import java.util.Map;
import java.util.Set;

/**
 * The names of every class, superclass and interface of the classes added,
 * for the agent's instance-of questions while it picks classes to
 * retransform. Supertypes are recorded first; a class is recorded once.
 */
public final class ClassTree {
  private final Map<Class<?>, Set<String>> myNames = new IdentityHashMap<Class<?>, Set<String>>();

  public ClassTree() {}

  public void addClass(Class<?> cls) {
    if (cls == null) throw new NullPointerException("class is null");
    namesOf(cls);
  }

  public boolean isInstanceOf(Class<?> cls, String name) {
    if (cls == null) throw new NullPointerException("class is null");
    Set<String> names = myNames.get(cls);
    if (names == null) throw new IllegalArgumentException("class was not added: " + cls.getName());
    return names.contains(name);
  }

  private Set<String> namesOf(Class<?> cls) {
    Set<String> names = myNames.get(cls);
    if (names != null) return names;
    names = new HashSet<String>();
    Class<?> superclass = cls.getSuperclass();
    if (superclass != null) names.addAll(namesOf(superclass));
    for (Class<?> implemented : cls.getInterfaces()) names.addAll(namesOf(implemented));
    names.add(cls.getName());
    myNames.put(cls, names);
    return names;
  }
}
