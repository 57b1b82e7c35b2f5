import 'dart:math';

typedef Predicate = bool Function(int value);

const defaultLimit = 10;
final _registry = <String>[];

mixin Logging {
  void log(String message) {}
}

enum Mode { fast, slow }

extension Describe on int {
  String get label => 'n$this';
}

extension type UserId(int id) {}

class Account {
  static final Account empty = Account('none');
  final String owner;
  int _balance = 0;

  Account(this.owner);
  Account.named(this.owner);
  factory Account.guest() => Account('guest');

  int get balance => _balance;
  set balance(int value) => _balance = value;

  Account operator +(Account other) => this;

  void deposit(int amount) {
    _balance += amount;
  }

  void _audit() {}
}

int compute(int a, int b) {
  return max(a, b);
}

external void nativeCall();
