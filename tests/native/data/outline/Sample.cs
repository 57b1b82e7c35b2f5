#define TRACE_ENABLED
using System;
using System.Collections.Generic;

namespace Shop.Core;

public delegate void Notify(string message);

public interface IStore
{
    int Count { get; }
    void Add(Item item);
    event EventHandler Changed;
    Item this[int index] { get; }
}

public enum Kind
{
    Book,
    Music = 2,
}

public record Item(string Name, decimal Price);

internal struct Point
{
    public int X;
    private int y;
}

[ApiController]
public class Store : IStore
{
    private readonly List<Item> items = new();
    public event EventHandler Changed;
    public event EventHandler Saved { add { } remove { } }

    public Store() { }

    ~Store() { }

    public int Count => items.Count;

    public Item this[int index] => items[index];

    public void Add(Item item) => items.Add(item);

    internal void Clear() { }

    public static Store operator +(Store s, Item i) { s.Add(i); return s; }

    public static implicit operator int(Store s) => s.Count;

    [HttpGet("/items")]
    public IEnumerable<Item> List() => items;

    [HttpPost("/items/{id}")]
    public void Update(int id) { }
}

class Helper { }
