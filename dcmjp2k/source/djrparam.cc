#include "dcmjp2k/djrparam.h"

#include <cstdio>
#include <cstring>

DJ2KRepresentationParameter::DJ2KRepresentationParameter(const std::string& ratios)
{
  const char* pos = ratios.c_str();
  while (true)
  {
    float value = 0.0f;
    if (std::sscanf(pos, "%f", &value) != 1)
      break;
    m_ratios.push_back(value);
    const char* comma = std::strchr(pos, ',');
    if (comma == nullptr)
      break;
    pos = comma + 1;
  }
  if (m_ratios.empty())
    m_ratios.push_back(1.0f);
}

DJ2KRepresentationParameter::DJ2KRepresentationParameter(const std::list<float>& ratios)
  : m_ratios(ratios)
{
}

DJ2KRepresentationParameter::DJ2KRepresentationParameter(const DJ2KRepresentationParameter& other)
  : DcmRepresentationParameter(other)
  , m_ratios(other.m_ratios)
{
}

DJ2KRepresentationParameter::~DJ2KRepresentationParameter() = default;

DcmRepresentationParameter* DJ2KRepresentationParameter::clone() const
{
  return new DJ2KRepresentationParameter(*this);
}

const char* DJ2KRepresentationParameter::className() const
{
  return "DJ2KRepresentationParameter";
}

OFBool DJ2KRepresentationParameter::operator==(const DcmRepresentationParameter& arg) const
{
  const char* argName = arg.className();
  if (argName == nullptr || std::strcmp(argName, className()) != 0)
    return OFFalse;
  // The toolkit reuses a stored representation whose parameter compares equal to the requested one, so
  // the ratios must take part: data compressed at ratio 10 is no answer to a request for ratio 50.
  return static_cast<const DJ2KRepresentationParameter&>(arg).m_ratios == m_ratios;
}

bool DJ2KRepresentationParameter::isLosslessRequest() const
{
  return m_ratios.size() == 1 && m_ratios.front() == 1.0f;
}
