terraform {
  required_version = ">= 1.5"
}

provider "aws" {
  region = "eu-west-1"
}

resource "aws_s3_bucket" "logs" {
  bucket = "app-logs"
  acl    = "private"
}

variable "env" {
  default = "dev"
}
