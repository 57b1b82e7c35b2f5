package com.example.app

import kotlinx.coroutines.flow.Flow
import com.example.util.Logger as Log

typealias Handler = (String) -> Unit
private typealias Hidden = Int

enum class Color { RED, GREEN }

interface Greeter {
    val greeting: String
    fun greet(name: String): String
}

object Registry {
    val entries = mutableListOf<String>()
    fun register(name: String) { entries.add(name) }
}

class Service(private val log: Log) : Greeter {
    override val greeting = "hello"
    private var calls = 0

    constructor() : this(Log())

    override fun greet(name: String): String = "$greeting $name"

    internal fun reset() { calls = 0 }

    class Config
    enum class Mode { FAST, SLOW }
    interface Listener
    object Defaults

    companion object {
        const val VERSION = "1.0"
    }
}

internal class Cache

fun main() {
    println(Service().greet("world"))
}

private fun helper() = 42
