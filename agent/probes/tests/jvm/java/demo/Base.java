package demo;

public abstract class Base {}
