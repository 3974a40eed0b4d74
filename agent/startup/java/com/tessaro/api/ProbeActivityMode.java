package com.tessaro.api;

/** Whether a probe's callbacks record anything; the values are the agent's own. */
public enum ProbeActivityMode {
  OFF(0),
  ON(1),
  AUTO(2);

  private final int value;

  ProbeActivityMode(int value) {
    this.value = value;
  }

  public int getValue() {
    return value;
  }
}
