#pragma once
// The representation parameter of one JPEG 2000 compression request: its compression ratios.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcpixel.h"

#include <list>
#include <string>

/// Ordered list of compression ratios, one per quality layer, first layer first. The ratio 1 is lossless.
class DJ2KRepresentationParameter : public DcmRepresentationParameter
{
public:
  /// Reads comma-separated ratios ("20,10,1"); a text without a readable number gives the single ratio 1.
  explicit DJ2KRepresentationParameter(const std::string& ratios);
  /// Takes the list unchanged, an empty one included.
  explicit DJ2KRepresentationParameter(const std::list<float>& ratios);
  DJ2KRepresentationParameter(const DJ2KRepresentationParameter& other);

  ~DJ2KRepresentationParameter() override;
  DcmRepresentationParameter* clone() const override;
  const char* className() const override;
  /// Equal when the other parameter is a JPEG 2000 representation parameter with the same ratios.
  OFBool operator==(const DcmRepresentationParameter& arg) const override;

  const std::list<float>& getCompressionRatios() const { return m_ratios; }

  /// True for the single ratio 1: the request asks for lossless compression.
  bool isLosslessRequest() const;

private:
  std::list<float> m_ratios;
};
