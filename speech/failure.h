#pragma once

#include <QString>
#include <stdexcept>

// An operation that could not be carried out. The description is shown to the user as it
// stands, so it is written for a person, not for a log.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const QString& description)
        : std::runtime_error(description.toStdString()), m_description(description) {}
    const QString& description() const { return m_description; }

  private:
    QString m_description;
};
