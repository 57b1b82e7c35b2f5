import Foundation
@preconcurrency import Dispatch

public typealias Callback = (Int) -> Void

public protocol Drawable {
    associatedtype Canvas
    var size: Int { get }
    func draw(on canvas: Canvas)
    subscript(index: Int) -> Int { get }
}

open class Shape: Drawable {
    public var name: String
    private var cache = 0

    public init(name: String) {
        self.name = name
    }

    deinit {}

    open func draw(on canvas: Int) {}

    func reset() {}

    public subscript(index: Int) -> Int { index }
}

public struct Point {
    var x: Double
    public func length() -> Double { x }
}

enum Direction {
    case north, south
    func flipped() -> Direction { self }
}

actor Counter {
    var value = 0
    func increment() { value += 1 }
}

extension Shape {
    public func describe() -> String { name }
}

public let origin = Point(x: 0)
var debugMode = false

infix operator <>: AdditionPrecedence

public func makeShape() -> Shape {
    Shape(name: "square")
}
