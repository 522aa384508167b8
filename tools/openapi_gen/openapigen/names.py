"""Go-style names: upper camel case with common initialisms written in capitals."""
import re

INITIALISMS = {
    "ACL", "API", "ASCII", "CPU", "CSS", "DNS", "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID", "IP", "JSON",
    "LHS", "OAI", "QPS", "RAM", "RHS", "RPC", "SLA", "SMTP", "SQL", "SSH", "TCP", "TLS", "TTL", "UDP", "UI",
    "UID", "UUID", "URI", "URL", "UTF8", "VM", "XML", "XMPP", "XSRF", "XSS",
}

_WORD = re.compile(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z0-9]+|[A-Z0-9]+")


def split_words(name):
    words = []
    for part in re.split(r"[^A-Za-z0-9]+", name):
        words.extend(_WORD.findall(part))
    return words


def go_name(name):
    """clientID -> ClientID, create_time -> CreateTime, X-CloudClient-ConnKey -> XCloudClientConnKey."""
    out = []
    for w in split_words(name):
        if w.upper() in INITIALISMS:
            out.append(w.upper())
        else:
            out.append(w[0].upper() + w[1:])
    return "".join(out)


def type_name(definition):
    """A definition's type name: its first letter in upper case."""
    return definition[0].upper() + definition[1:]



# C++ keywords a group (tag) may be named after; such a namespace takes a trailing underscore.
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export", "extern",
    "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new",
    "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public", "register", "return", "short",
    "signed", "sizeof", "static", "struct", "switch", "template", "this", "throw", "true", "try", "typedef",
    "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while",
}


def cpp_namespace(name):
    return name + "_" if name in CPP_KEYWORDS else name
