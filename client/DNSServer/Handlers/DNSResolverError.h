// The error of code that builds query handlers from a handler specification.
#pragma once

#include <exception>
#include <string>

namespace DNSServer {

// Made through the static functions below, one for each case, because the constructor is private;
// callers tell errors apart by kind().
class DNSResolverError : public std::exception {
 public:
  enum class Case {
    serverError,
    invalidHandlerSpec,
    unsupportedHandlerType,
    invalidIP,
    invalidHandlerOption,
    handlerConfigError,
  };

  // The text is taken by value and moved on, so a caller's temporary string is not copied.
  static DNSResolverError serverError(std::string text) { return {Case::serverError, std::move(text)}; }
  static DNSResolverError invalidHandlerSpec(std::string text) {
    return {Case::invalidHandlerSpec, std::move(text)};
  }
  static DNSResolverError unsupportedHandlerType(std::string text) {
    return {Case::unsupportedHandlerType, std::move(text)};
  }
  static DNSResolverError invalidIP(std::string text) { return {Case::invalidIP, std::move(text)}; }
  static DNSResolverError invalidHandlerOption(std::string text) {
    return {Case::invalidHandlerOption, std::move(text)};
  }
  static DNSResolverError handlerConfigError(std::string text) {
    return {Case::handlerConfigError, std::move(text)};
  }

  Case kind() const { return case_; }
  const std::string& text() const { return text_; }
  const std::string& description() const { return description_; }
  // Points into description_, so the pointer lasts no longer than this error object.
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  DNSResolverError(Case kind, std::string text);
  // Members are initialized in this order. text_ must stay ahead of description_, which the
  // constructor builds from it.
  Case case_;
  std::string text_;
  std::string description_;
};

}  // namespace DNSServer
