#!/usr/bin/python3
"""Writes ThirdPartyNotices.txt: the outside components the program links or ships, each
with its licence names and the whole Debian copyright file of its package (which holds
the licence texts). Run again when a component is added or its package changes:

    src/ui/make_notices.py > src/ui/ThirdPartyNotices.txt

Sections begin with a title line framed by lines of "=" (the page splits there).
"""
import re
import sys

# (title, Russian purpose, English purpose, Debian package[, licence when the copyright
# file does not name it in machine-readable form])
COMPONENTS = [
    ("libcurl", "HTTPS-запросы к сервису", "HTTPS requests to the service", "libcurl4"),
    ("OpenSSL", "TLS и криптография", "TLS and cryptography", "libssl3"),
    ("libsodium", "криптография AmneziaWG", "AmneziaWG cryptography", "libsodium23"),
    ("zlib", "сжатие журналов", "log compression", "zlib1g"),
    ("{fmt}", "форматирование текста", "text formatting", "libfmt9"),
    ("JSON for Modern C++", "чтение и запись JSON", "JSON reading and writing", "nlohmann-json3-dev"),
    ("c-ares", "разрешение имён", "name resolution", "libc-ares2", "MIT"),
    ("RE2", "регулярные выражения", "regular expressions", "libre2-9"),
    ("libmnl", "обмен с ядром по netlink", "netlink messages to the kernel", "libmnl0"),
    ("libnftables", "правила межсетевого экрана", "firewall rules", "libnftables1"),
    ("libsecret", "хранилище секретов", "secret storage", "libsecret-1-0"),
    ("GLib", "основа GTK и libsecret", "base of GTK and libsecret", "libglib2.0-0"),
    ("GTK 3", "окно программы", "the program's window", "libgtk-3-0"),
    ("WebKitGTK", "отображение интерфейса", "rendering the interface", "libwebkit2gtk-4.1-0"),
    ("Inter", "шрифт интерфейса", "interface font", "fonts-inter"),
    ("qrcode-generator", "QR-коды ссылок оплаты", "QR codes of payment links", "node-qrcode-generator"),
]

RULE = "=" * 60


def licences(text):
    if not text.startswith("Format:"):
        return []  # not machine-readable: its "License:" lines are prose
    seen = []
    for m in re.finditer(r"^License:\s*(.+)$", text, re.M):
        name = m.group(1).strip()
        if name and name not in seen:
            seen.append(name)
    return seen


def main():
    out = sys.stdout
    out.write("Ruvo VPN — сторонние компоненты / third-party components\n\n")
    out.write("Ruvo VPN использует перечисленные ниже сторонние компоненты. Для каждого указаны "
              "назначение, лицензии и полный текст файла авторских прав его пакета Debian с текстами "
              "лицензий.\n\n")
    out.write("Ruvo VPN uses the third-party components listed below. Each entry gives its purpose, its "
              "licences and the whole copyright file of its Debian package, which holds the licence "
              "texts.\n")
    for title, ru, en, pkg, *given in COMPONENTS:
        text = open("/usr/share/doc/%s/copyright" % pkg, encoding="utf-8", errors="replace").read()
        out.write("\n%s\n%s\n%s\n\n" % (RULE, title, RULE))
        out.write("Назначение: %s\nPurpose: %s\n" % (ru, en))
        out.write("Лицензии / Licences: %s\n" % ", ".join(given or licences(text) or ["см. ниже / see below"]))
        out.write("Пакет Debian / Debian package: %s\n\n" % pkg)
        out.write("--- Авторские права и лицензии / Copyright and licences\n\n")
        out.write(text.rstrip() + "\n")


if __name__ == "__main__":
    main()
