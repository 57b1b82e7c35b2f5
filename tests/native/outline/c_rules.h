// A cut-down set of C outline rules for the walk tests: functions with
// swallow recovery, records with fields, globals and the recovery-only
// variable rule.
#pragma once

namespace tembic::testing {

// Two YAML rule texts for a C outline, kept as raw strings so that a test can compile them on
// their own or together. This one yields function items. The first `any` branch takes `int f(void)
// {}`, where the declarator field is the function_declarator itself; the second, with `stopBy:
// end`, digs through wrappers such as the pointer in `int *f(void) {}`. A `static` specifier makes
// the item unexported but does not drop it.
inline constexpr const char* kCFunctionRule = R"(
id: c-function
role: item
language: C
symbolType: function
name: $NAME
swallowRecovery: true
isExported:
  not:
    has: {kind: storage_class_specifier, regex: "^static$"}
rule:
  kind: function_definition
  has:
    field: declarator
    any:
      - kind: function_declarator
        has: {field: declarator, kind: identifier, pattern: $NAME}
      - has:
          stopBy: end
          kind: function_declarator
          has: {field: declarator, kind: identifier, pattern: $NAME}
)";

// The two variable rules differ in one condition: the global rule refuses declarations inside a
// compound_statement, the recovery-only rule accepts them. So `int x;` in a function body matches
// only the second. Both refuse prototypes such as `int f(void);`. The struct rule needs a body, so
// `struct S *p;` gives no struct, and the field rule finds its owner by the id `c-struct`.
inline constexpr const char* kCVariableRules = R"(
id: c-global-variable
role: item
language: C
symbolType: variable
name: $NAME
rule:
  kind: declaration
  has:
    field: declarator
    any:
      - {kind: identifier, pattern: $NAME}
      - {has: {kind: identifier, pattern: $NAME, stopBy: end}}
  not:
    any:
      - has:
          field: declarator
          any:
            - {kind: function_declarator}
            - {has: {kind: function_declarator, stopBy: end}}
      - inside: {kind: compound_statement, stopBy: end}
---
id: c-recovered-variable
role: item
language: C
symbolType: variable
name: $NAME
recoveryOnly: true
rule:
  kind: declaration
  has:
    field: declarator
    any:
      - {kind: identifier, pattern: $NAME}
      - {has: {kind: identifier, pattern: $NAME, stopBy: end}}
  not:
    has:
      field: declarator
      any:
        - {kind: function_declarator}
        - {has: {kind: function_declarator, stopBy: end}}
---
id: c-struct
role: item
language: C
symbolType: struct
name: $NAME
rule:
  kind: struct_specifier
  has: {field: name, pattern: $NAME}
  all:
    - has: {field: body, kind: field_declaration_list}
---
id: c-struct-field
role: member
parentRuleIds: [c-struct]
language: C
symbolType: field
name: $NAME
rule:
  kind: field_declaration
  has:
    field: declarator
    any:
      - {kind: field_identifier, pattern: $NAME}
      - {has: {kind: field_identifier, pattern: $NAME, stopBy: end}}
)";

}  // namespace tembic::testing
