<?xml version="1.0" encoding="UTF-8"?>
<!--
  Test issuer stylesheet for the identity link of the virtual cards: turns a
  CompressedIdentityLink into a full identity link, an assertion that carries
  the person data, the citizen's public keys and the issuer's signature
  values. Made for tests and manual runs; no real issuer uses it.
-->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:pb="http://www.buergerkarte.at/namespaces/personenbindung/20020506#"
    xmlns:saml="urn:oasis:names:tc:SAML:1.0:assertion"
    xmlns:pr="http://reference.e-government.gv.at/namespace/persondata/20020228#"
    xmlns:dsig="http://www.w3.org/2000/09/xmldsig#"
    xmlns:ecdsa="http://www.w3.org/2001/04/xmldsig-more#"
    xmlns:si="http://www.w3.org/2001/XMLSchema-instance"
    exclude-result-prefixes="pb">

  <xsl:output method="xml" version="1.0" encoding="UTF-8" indent="no"/>

  <xsl:template match="/pb:CompressedIdentityLink">
    <saml:Assertion MajorVersion="1" MinorVersion="0" Issuer="Quillon Test Identity Link Issuer">
      <xsl:attribute name="AssertionID"><xsl:value-of select="pb:AssertionID"/></xsl:attribute>
      <xsl:attribute name="IssueInstant"><xsl:value-of select="pb:IssueInstant"/></xsl:attribute>
      <saml:AttributeStatement>
        <saml:Subject>
          <saml:SubjectConfirmation>
            <saml:ConfirmationMethod>urn:oasis:names:tc:SAML:1.0:cm:sender-vouches</saml:ConfirmationMethod>
            <saml:SubjectConfirmationData>
              <pr:Person si:type="pr:PhysicalPersonType">
                <pr:Identification>
                  <pr:Value><xsl:value-of select="pb:PersonData/pr:Identification/pr:Value"/></pr:Value>
                  <pr:Type>urn:publicid:gv.at:baseid</pr:Type>
                </pr:Identification>
                <pr:Name>
                  <pr:GivenName><xsl:value-of select="pb:PersonData/pr:Name/pr:GivenName"/></pr:GivenName>
                  <pr:FamilyName primary="undefined"><xsl:value-of select="pb:PersonData/pr:Name/pr:FamilyName"/></pr:FamilyName>
                </pr:Name>
                <pr:DateOfBirth><xsl:value-of select="pb:PersonData/pr:DateOfBirth"/></pr:DateOfBirth>
              </pr:Person>
            </saml:SubjectConfirmationData>
          </saml:SubjectConfirmation>
        </saml:Subject>
        <xsl:for-each select="pb:CitizenPublicKey">
          <saml:Attribute AttributeName="CitizenPublicKey" AttributeNamespace="urn:publicid:gv.at:namespaces:identitylink:1.2">
            <saml:AttributeValue>
              <xsl:copy-of select="*"/>
            </saml:AttributeValue>
          </saml:Attribute>
        </xsl:for-each>
      </saml:AttributeStatement>
      <dsig:Signature>
        <dsig:SignedInfo>
          <dsig:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
          <dsig:SignatureMethod Algorithm="http://www.w3.org/2000/09/xmldsig#rsa-sha1"/>
          <dsig:Reference URI="">
            <dsig:Transforms>
              <dsig:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
            </dsig:Transforms>
            <dsig:DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/>
            <dsig:DigestValue><xsl:value-of select="pb:ReferenceDigest"/></dsig:DigestValue>
          </dsig:Reference>
          <dsig:Reference Type="http://www.w3.org/2000/09/xmldsig#Manifest" URI="#manifest">
            <dsig:DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/>
            <dsig:DigestValue><xsl:value-of select="pb:ReferenceManifestDigest"/></dsig:DigestValue>
          </dsig:Reference>
        </dsig:SignedInfo>
        <dsig:SignatureValue><xsl:value-of select="pb:SignatureValue"/></dsig:SignatureValue>
        <dsig:Object>
          <dsig:Manifest Id="manifest">
            <dsig:Reference URI="">
              <dsig:DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/>
              <dsig:DigestValue><xsl:value-of select="pb:ManifestReferenceDigest"/></dsig:DigestValue>
            </dsig:Reference>
          </dsig:Manifest>
        </dsig:Object>
      </dsig:Signature>
    </saml:Assertion>
  </xsl:template>

</xsl:stylesheet>
