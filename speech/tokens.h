#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// A voice or an audio output, as the voice's enumerations hand them out.
class SpObjectToken {
  public:
    enum class Kind { None, Voice, AudioOutput };

    SpObjectToken() = default;
    SpObjectToken(Kind kind, QString id, QString description)
        : m_kind(kind), m_id(std::move(id)), m_description(std::move(description)) {}

    Kind kind() const { return m_kind; }
    bool isNull() const { return m_kind == Kind::None; }
    // Stable identity: "engine:voice" for a voice, the device id for an output.
    const QString& Id() const { return m_id; }
    // The same text at every call; the locale argument is accepted for callers' sake.
    QString GetDescription(int locale = 0) const {
        Q_UNUSED(locale);
        return m_description;
    }

    bool operator==(const SpObjectToken& other) const {
        return m_kind == other.m_kind && m_id == other.m_id;
    }

  private:
    Kind m_kind = Kind::None;
    QString m_id;
    QString m_description;
};
Q_DECLARE_METATYPE(SpObjectToken)

class SpObjectTokens {
  public:
    SpObjectTokens() = default;
    explicit SpObjectTokens(QList<SpObjectToken> tokens) : m_tokens(std::move(tokens)) {}

    int Count() const { return int(m_tokens.size()); }
    SpObjectToken Item(int index) const; // throws Failure for an index outside the collection

    QList<SpObjectToken>::const_iterator begin() const { return m_tokens.cbegin(); }
    QList<SpObjectToken>::const_iterator end() const { return m_tokens.cend(); }

  private:
    QList<SpObjectToken> m_tokens;
};
